#include "quvenvelopedata.h"

#include "envelopelog.h"
#include "quvguid.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QtDebug>

QString QUVEnvelopeData::createDocumentId(const QString &seed)
{
    qCDebug(lcEnvelope) << "QUVEnvelopeData::createDocumentId(): begin";
    const QString seedText = QUVGuid::getMSStyleGuid()
                             + QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMddhhmmsszzz")) + seed;
    qCDebug(lcEnvelope).noquote() << "QUVEnvelopeData::createDocumentId(): seed" << seedText;
    const QString id = QString::fromLatin1(
        QCryptographicHash::hash(seedText.toUtf8(), QCryptographicHash::Md5).toHex());
    qCDebug(lcEnvelope).noquote() << "QUVEnvelopeData::createDocumentId(): end" << id;
    return id;
}
