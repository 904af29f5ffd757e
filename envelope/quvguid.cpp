/*
 * Draws sixteen random bytes, from OpenSSL or, if that fails, from the system generator, writes
 * them as 32 hex digits and cuts these into the braced 8-4-4-4-12 form.
 */
#include "quvguid.h"

#include <QByteArray>
#include <QRandomGenerator>
#include "envelopelog.h"

#include <QtDebug>
#include <openssl/rand.h>

QString QUVGuid::getMSStyleGuid()
{
    unsigned char bytes[16];
    qCDebug(lcEnvelope) << "QUVGuid::getMSStyleGuid(): before RAND_pseudo_bytes";
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
        // Never hand out a GUID from unset bytes: take the system's secure generator instead.
        qWarning() << "QUVGuid::getMSStyleGuid(): RAND_bytes failed, using the system generator";
        // fillRange() counts in 32-bit words, so the 16 bytes are passed as 4 values.
        QRandomGenerator::system()->fillRange(reinterpret_cast<quint32 *>(bytes), sizeof bytes / sizeof(quint32));
    }
    qCDebug(lcEnvelope) << "QUVGuid::getMSStyleGuid(): after RAND_pseudo_bytes";
    const QByteArray hex = QByteArray(reinterpret_cast<const char *>(bytes), sizeof bytes).toHex();
    QString text;
    // The full length is 38: 32 hex digits, 4 hyphens and 2 braces, so the appends need no further
    // allocation.
    text.reserve(38);
    text += QLatin1Char('{');
    text += QLatin1String(hex.constData(), 8);
    text += QLatin1Char('-');
    text += QLatin1String(hex.constData() + 8, 4);
    text += QLatin1Char('-');
    text += QLatin1String(hex.constData() + 12, 4);
    text += QLatin1Char('-');
    text += QLatin1String(hex.constData() + 16, 4);
    text += QLatin1Char('-');
    text += QLatin1String(hex.constData() + 20, 12);
    text += QLatin1Char('}');
    return text;
}
