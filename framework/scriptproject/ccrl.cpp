/*
 * Holds one revocation-list row in an implicitly shared block and fills it either from plain
 * columns or from a transfer container. setProperty and setSignedData pass container bytes to
 * validate, which checks them, copies the container's CA name, format, list, certificate and hash
 * into the row and sets carrierTaken. From then on setProperty keeps those values and uses the ca
 * and format columns just to decide between ValidMatching and ValidTaken. Columns and container
 * may therefore arrive in any order. Setters detach a shared block first, so copies stay
 * independent.
 */
#include "ccrl.h"

#include "certvalidator.h"
#include "crlobject.h"

#include <QAtomicInteger>
#include <QDebug>
#include <QSharedData>

class CCrlData : public QSharedData
{
public:
    QString id;
    QString ca;
    QString format;
    QString hash;
    QString certUrl;
    QString crlUrl;
    QByteArray crl;
    QByteArray caCert;
    // Both dates are derived from crl in setCrl and have no setter of their own.
    QDateTime dateLastUpdate;
    QDateTime dateNextUpdate;
    // Raw container bytes; validate stores them even when it rejects them, so their presence says
    // nothing about validity.
    QByteArray signedData;
    QDateTime dateLastRefresh;
    QString error;
    int validity = 0;
    int flag = 0;
    // The row's own CA name and format, as set or read from their columns; a taken container
    // is compared against these, whichever was read first.
    QString columnCa;
    QString columnFormat;
    // A verified container was unpacked into the row: its values stand against the columns.
    bool carrierTaken = false;
};

namespace {
// Process-wide switch, read by validate in whichever thread it runs; relaxed access is enough
// because no other data is published through it.
QAtomicInteger<int> g_unsignedAccepted(0);
}

CCrl::CCrl() : d(new CCrlData) {}
CCrl::CCrl(const CCrl &other) = default;
CCrl &CCrl::operator=(const CCrl &other) = default;
CCrl::~CCrl() = default;

bool CCrl::operator==(const CCrl &other) const
{
    // constData() compares addresses without detaching. Two rows with identical fields but
    // separate blocks differ, and a copy stops being equal once a setter runs on it.
    return d.constData() == other.d.constData();
}

uint qHash(const CCrl &row, uint)
{
    // The hash uses the block address, in step with operator==; it changes when a row detaches,
    // and the seed is ignored.
    const quint64 p = quint64(reinterpret_cast<quintptr>(row.d.constData()));
    return uint((p >> 31) ^ p);
}

QString CCrl::tableName() const
{
    static const QString name = QStringLiteral("quv_crlcalist");
    return name;
}

bool CCrl::setProperty(const char *name, const QVariant &value)
{
    const QByteArray key(name);
    if (key == "id")
        setId(value.toString());
    // The database layer sets the columns in its own order. What a verified "object" carried
    // must not be overwritten by the plain columns read after it, and its comparison with the
    // row's CA name and format must not depend on whether those came first.
    else if (key == "ca" || key == "format") {
        // Example: a container with CA "A" and format "F" read into an empty row gives ValidTaken.
        // The column ca = "A" leaves columnFormat empty, so it is still ValidTaken; format = "F"
        // then makes both match and gives ValidMatching.
        if (d->carrierTaken) {
            (key == "ca" ? d->columnCa : d->columnFormat) = value.toString();
            d->validity = carrierMatchesColumns() ? ValidMatching : ValidTaken;
        } else if (key == "ca") {
            setCa(value.toString());
        } else {
            setFormat(value.toString());
        }
    } else if (key == "hash") {
        // A skipped column still counts as handled, so the result is true although nothing was
        // stored.
        if (!d->carrierTaken)
            setHash(value.toString());
    } else if (key == "crl") {
        if (!d->carrierTaken)
            setCrl(value.toByteArray());
    }
    else if (key == "cert_url")
        setCertUrl(value.toString());
    else if (key == "crl_url")
        setCrlUrl(value.toString());
    else if (key == "last_refresh")
        setDateLastRefresh(value.toDateTime());
    else if (key == "caCert") {
        if (!d->carrierTaken)
            setCaCert(value.toByteArray());
    }
    else if (key == "object")
        validate(value.toByteArray());
    else if (key == "error")
        setError(value.toString());
    else
        return false;   // includes the read-only keys of the two CRL dates
    return true;
}

QVariant CCrl::property(const char *name) const
{
    const QByteArray key(name);
    if (key == "id")
        return d->id;
    // After a container was taken this is its CA name; the column's own text stays in columnCa and
    // is not offered as a property.
    if (key == "ca")
        return d->ca;
    if (key == "format")
        return d->format;
    if (key == "hash")
        return d->hash;
    if (key == "crl")
        return d->crl;
    if (key == "cert_url")
        return d->certUrl;
    if (key == "crl_url")
        return d->crlUrl;
    // The stored columns last_update and next_update hold the refresh time; the list's own
    // times are read under dateLastUpdate and dateNextUpdate.
    if (key == "last_refresh" || key == "last_update" || key == "next_update")
        return d->dateLastRefresh;
    if (key == "caCert")
        return d->caCert;
    if (key == "dateLastUpdate")
        return d->dateLastUpdate;
    if (key == "dateNextUpdate")
        return d->dateNextUpdate;
    if (key == "object")
        return d->signedData;
    if (key == "error")
        return d->error;
    qWarning("CCrl::property(): property %s not found!", name);
    return QVariant();
}

QByteArray CCrl::crl() const { return d->crl; }
QByteArray CCrl::caCert() const { return d->caCert; }
QString CCrl::id() const { return d->id; }
QString CCrl::ca() const { return d->ca; }
QString CCrl::format() const { return d->format; }
QString CCrl::hash() const { return d->hash; }
QString CCrl::certUrl() const { return d->certUrl; }
QString CCrl::crlUrl() const { return d->crlUrl; }
QDateTime CCrl::dateLastUpdate() const { return d->dateLastUpdate; }
QDateTime CCrl::dateNextUpdate() const { return d->dateNextUpdate; }
QByteArray CCrl::signedData() const { return d->signedData; }
QDateTime CCrl::dateLastRefresh() const { return d->dateLastRefresh; }
QString CCrl::error() const { return d->error; }
int CCrl::validity() const { return d->validity; }
int CCrl::flag() const { return d->flag; }

void CCrl::setId(const QString &id) { d->id = id; }
void CCrl::setFormat(const QString &format)
{
    // Writes the value in use and the column copy together, so a row without a container compares
    // as matching and a later validate has the column text to compare with.
    d->format = format;
    d->columnFormat = format;
}

bool CCrl::carrierMatchesColumns() const
{
    return d->ca == d->columnCa && d->format == d->columnFormat;
}

void CCrl::setHash(const QString &hash) { d->hash = hash; }
void CCrl::setCertUrl(const QString &url) { d->certUrl = url; }
void CCrl::setCrlUrl(const QString &url) { d->crlUrl = url; }
void CCrl::setCaCert(const QByteArray &cert) { d->caCert = cert; }
void CCrl::setDateLastRefresh(const QDateTime &time) { d->dateLastRefresh = time; }
void CCrl::setError(const QString &error) { d->error = error; }
void CCrl::setValidity(int validity) { d->validity = validity; }
void CCrl::setFlag(int flag) { d->flag = flag; }

void CCrl::setCa(const QString &ca)
{
    qDebug("CCrl::setCa(): %s", qPrintable(ca));
    d->ca = ca;
    d->columnCa = ca;
}

void CCrl::setCrl(const QByteArray &crl)
{
    qDebug("CCrl::setCrl(): begin");
    d->crl = crl;
    // Refreshes both dates along with the list, so code that replaces crl must go through here.
    CertValidator::updates(crl, d->dateLastUpdate, d->dateNextUpdate);
    qDebug("CCrl::setCrl(): end");
}

void CCrl::setSignedData(const QByteArray &data)
{
    qDebug("CCrl::setSignedData(): begin");
    d->signedData = data;
    validate(data);
    qDebug("CCrl::setSignedData(): end");
}

int CCrl::validate(const QByteArray &data)
{
    qDebug("CCrl::validate(): begin");
    CrlObject carrier(data);
    bool valid = carrier.isValid();
    // Without a signature anybody who can write the row could plant an authority.
    if (valid && carrier.signerCount() == 0 && !unsignedObjectsAccepted()) {
        qWarning("CCrl::validate(): unsigned object not accepted");
        valid = false;
    }
    if (valid) {
        // A difference is logged, not refused: the container wins over the columns.
        if (d->columnCa != carrier.getCA() || d->columnFormat != carrier.getFormat())
            qDebug("CCrl::validate(): row ca %s, format %s; object ca %s, format %s",
                   qPrintable(d->columnCa), qPrintable(d->columnFormat), qPrintable(carrier.getCA()),
                   qPrintable(carrier.getFormat()));
        qDebug("CCrl::setCa(): %s", qPrintable(carrier.getCA()));
        // Assigned directly, not through setCa and setFormat: those would overwrite the column
        // copies, and the comparison below would then report ValidMatching for a row whose columns
        // differ.
        d->ca = carrier.getCA();
        d->format = carrier.getFormat();
        d->validity = carrierMatchesColumns() ? ValidMatching : ValidTaken;
        setCrl(carrier.getCrl());
        d->caCert = carrier.getCACert();
        d->hash = carrier.getHash();
        d->carrierTaken = true;
    } else {
        qWarning("CCrl::validate(): not valid");
        // The row's other fields keep what they held, so callers need validity to tell a rejected
        // container from an accepted one. Clearing carrierTaken lets the plain columns be written
        // again.
        d->validity = NotValid;
        d->carrierTaken = false;
    }
    qDebug("CCrl::validate(): ca %s, last update %s, next update %s, ca cert size %d",
           qPrintable(d->ca), qPrintable(d->dateLastUpdate.toString(Qt::ISODate)),
           qPrintable(d->dateNextUpdate.toString(Qt::ISODate)), d->caCert.size());
    d->signedData = data;
    qDebug("CCrl::validate(): end");
    return d->validity;
}

CrlObject *CCrl::createCrlObject() const
{
    // The caller owns the new object. It carries the values in use, and nothing here signs it.
    auto *object = new CrlObject;
    object->setCA(d->ca);
    object->setHash(d->hash);
    object->setFormat(d->format);
    object->setCACert(d->caCert);
    object->setCrl(d->crl);
    return object;
}

void CCrl::writeToCrlObject(CrlObject *object) const
{
    if (!object)
        return;
    object->setCA(d->ca);
    object->setHash(d->hash);
}

void CCrl::readFromCrlObject(CrlObject *object)
{
    if (!object)
        return;
    setCa(object->getCA());
    d->format = object->getFormat();
    setCrl(object->getCrl());
    d->caCert = object->getCACert();
    d->hash = object->getHash();
    d->signedData = object->signedData();
    qDebug("CCrl::readFromCrlObject(): ca %s, last update %s, next update %s", qPrintable(d->ca),
           qPrintable(d->dateLastUpdate.toString(Qt::ISODate)),
           qPrintable(d->dateNextUpdate.toString(Qt::ISODate)));
}

void CCrl::setUnsignedObjectsAccepted(bool accepted)
{
    g_unsignedAccepted.storeRelaxed(accepted ? 1 : 0);
}

bool CCrl::unsignedObjectsAccepted()
{
    return g_unsignedAccepted.loadRelaxed() != 0;
}
