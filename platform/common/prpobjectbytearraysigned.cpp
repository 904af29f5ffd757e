/*
 * Signs a property's bytes on the way out and verifies them on the way in, with an optional zlib
 * layer for storage. Outgoing data runs from valUnsigned() through val() to packStored(). Incoming
 * data runs from unpackStored() through setVal() and its signature checks to take(), which hands
 * the content to the subclass. Each failure on the way in ends in refuse(), whose m_refused flag
 * makes val() return nothing until a later setVal() clears it. The helpers at the top tell
 * compressed from plain stored values before anything is inflated.
 */
#include "prpobjectbytearraysigned.h"

#include "certificate.h"
#include "quvsigner.h"

#include <QDateTime>
#include <QtDebug>

#include <zlib.h>

namespace {

const QByteArray containerBegin = QByteArrayLiteral("-----BEGIN CMS-----");

int firstNonBlank(const QByteArray &bytes)
{
    int at = 0;
    // A UTF-8 byte order mark counts as leading blank, but only at the very start.
    if (bytes.startsWith("\xEF\xBB\xBF"))
        at = 3;
    while (at < bytes.size() && (bytes.at(at) == ' ' || bytes.at(at) == '\t' || bytes.at(at) == '\r'
                                 || bytes.at(at) == '\n'))
        ++at;
    return at;
}

// XML text or a signature container, as values were stored before they were compressed.
bool isPlainValue(const QByteArray &bytes)
{
    const int at = firstNonBlank(bytes);
    return at < bytes.size() && (bytes.at(at) == '<' || bytes.mid(at, containerBegin.size()) == containerBegin);
}

// Reads the big-endian length prefix, so 00 00 01 00 gives 256. The caller must make sure that at
// least four bytes are there. Going through uchar keeps bytes above 0x7F from being sign-extended.
quint32 claimedLength(const QByteArray &stored)
{
    const auto *p = reinterpret_cast<const uchar *>(stored.constData());
    return (quint32(p[0]) << 24) | (quint32(p[1]) << 16) | (quint32(p[2]) << 8) | quint32(p[3]);
}

// The length prefix names a size we accept and a zlib header follows it.
bool isCompressedFrame(const QByteArray &stored)
{
    // Four length bytes plus the two zlib header bytes read below.
    if (stored.size() < 6)
        return false;
    const quint32 length = claimedLength(stored);
    const uchar cmf = uchar(stored.at(4));
    const uchar flg = uchar(stored.at(5));
    // The header must name deflate (low nibble 8), a window of at most 32 KiB and no preset
    // dictionary, and be a multiple of 31: 78 9C is 30876 = 31 * 996. Text starting with '<' reads
    // as a length of at least 0x3C000000, above the limit of 0x10000000, so it is not taken for a
    // frame.
    return length > 0 && length <= quint32(PrpObjectByteArraySigned::MaxStoredSize) && (cmf & 0x0F) == 8
        && (cmf >> 4) <= 7 && ((cmf << 8) | flg) % 31 == 0 && !(flg & 0x20);
}

// Inflates in pieces, so a forged length costs no more memory than the data really gives.
bool inflateFrame(const QByteArray &stored, QByteArray *out)
{
    const quint32 length = claimedLength(stored);
    z_stream zs{};
    if (inflateInit(&zs) != Z_OK)
        return false;
    zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(stored.constData() + 4));
    zs.avail_in = uInt(stored.size() - 4);
    // Reserves at most 1 MiB up front, because the announced length is not yet confirmed; append()
    // grows the buffer beyond that.
    out->reserve(int(qMin<quint32>(length, 1u << 20)));
    char buffer[65536];
    int rc = Z_OK;
    // Truncated input ends the loop too: once inflate can make no progress it returns Z_BUF_ERROR,
    // which is not Z_OK.
    while (rc == Z_OK) {
        zs.next_out = reinterpret_cast<Bytef *>(buffer);
        zs.avail_out = sizeof buffer;
        rc = inflate(&zs, Z_NO_FLUSH);
        const int produced = int(sizeof buffer - zs.avail_out);
        // Tested before appending, so the output never exceeds the announced length. The sum
        // cannot overflow, as the length is at most 256 MiB and a piece at most 64 KiB.
        if (quint32(out->size()) + quint32(produced) > length) {
            rc = Z_DATA_ERROR;
            break;
        }
        out->append(buffer, produced);
    }
    inflateEnd(&zs);
    // The stream must end properly and give exactly the announced number of bytes; a shorter
    // result is damage as well.
    return rc == Z_STREAM_END && quint32(out->size()) == length;
}

} // namespace

PrpObjectByteArraySigned::PrpObjectByteArraySigned(const QString &name, const CertificateProvider &provider)
    : PrpObjectByteArray(name)
    , m_provider(provider)
{
}

PrpObjectByteArraySigned::PrpObjectByteArraySigned(const PrpObjectByteArraySigned &other) = default;
PrpObjectByteArraySigned &PrpObjectByteArraySigned::operator=(const PrpObjectByteArraySigned &other) = default;
PrpObjectByteArraySigned::~PrpObjectByteArraySigned() = default;

void PrpObjectByteArraySigned::setValue(const QVariant &value)
{
    // The result is dropped here, so a caller of setValue() learns of a refusal from isRefused()
    // or onInvalidSignature().
    setVal(value.toByteArray());
}

// Signs afresh on each call with the current UTC time, so the result is not a cached copy of the
// container that was read.
QByteArray PrpObjectByteArraySigned::val() const
{
    const QString label = name().isEmpty() ? QStringLiteral("(unnamed)") : name();
    if (m_refused) {
        qWarning("PrpObjectByteArraySigned::val: %s holds no verified value, not signing", qPrintable(label));
        return QByteArray();
    }
    // Calling an empty std::function would throw, hence the test before use.
    if (!m_provider) {
        qWarning("PrpObjectByteArraySigned::val: %s has no certificate provider", qPrintable(label));
        return QByteArray();
    }
    const Certificate cert = m_provider();
    if (cert.isNull() || !cert.hasPrivateKey()) {
        qWarning("PrpObjectByteArraySigned::val: no signing certificate for %s", qPrintable(label));
        return QByteArray();
    }
    QUVSigner signer(valUnsigned());
    const int rc = signer.signData(cert, QDateTime::currentDateTimeUtc(), QString(), 0);
    if (rc != QUVSigner::Ok) {
        qWarning("PrpObjectByteArraySigned::val: signing %s failed, code %d", qPrintable(label), rc);
        return QByteArray();
    }
    return signer.getSignedData();
}

PrpObjectByteArraySigned::SetResult PrpObjectByteArraySigned::setVal(const QByteArray &bytes)
{
    // Both are reset first, so neither an earlier refusal nor an earlier signer outlives the
    // arrival of a new value.
    m_refused = false;
    m_signer.clear();
    const QString label = name().isEmpty() ? QStringLiteral("(unnamed)") : name();
    if (isSignedValue(bytes)) {
        QUVSigner signer;
        if (!signer.verify(bytes, 0)) {
            qWarning("PrpObjectByteArraySigned::setVal: signature of %s does not verify (%d bytes), value refused",
                     qPrintable(label), bytes.size());
            return refuse(SetInvalidSignature);
        }
        // With trusted signers set, each signature must come from one of them; a single foreign
        // one refuses the whole value. An empty list skips the loop.
        for (int i = 0; !m_trusted.isEmpty() && i < signer.getSignatureCount(); ++i) {
            if (signer.signerIndexIn(m_trusted, i) < 0) {
                qWarning("PrpObjectByteArraySigned::setVal: %s is signed by a certificate that is not trusted"
                         " (%d bytes), value refused",
                         qPrintable(label), bytes.size());
                return refuse(SetForeignSigner);
            }
        }
        m_signer = signer.getCertificate(0);
        return take(signer.getData(), SetSigned);
    }
    // Empty bytes stand for a null value and are taken even without AcceptUnsigned.
    if (bytes.isEmpty() || hasFlag(AcceptUnsigned))
        return take(bytes, SetUnsigned);
    qWarning("PrpObjectByteArraySigned::setVal: value of %s is not signed (%d bytes), value refused",
             qPrintable(label), bytes.size());
    return refuse(SetNotSigned);
}

void PrpObjectByteArraySigned::onInvalidSignature()
{
}

QByteArray PrpObjectByteArraySigned::storedVal() const
{
    const QByteArray signedValue = val();
    // An empty result must not be packed: qCompress would turn it into four zero bytes, and a
    // failed signing would look like a stored empty value.
    return signedValue.isEmpty() ? QByteArray() : packStored(signedValue);
}

PrpObjectByteArraySigned::SetResult PrpObjectByteArraySigned::setStoredVal(const QByteArray &stored)
{
    QByteArray value;
    if (!unpackStored(stored, &value)) {
        // setVal() is not reached on this path, so the old signer has to be cleared here.
        m_signer.clear();
        return refuse(SetCorrupt);
    }
    return setVal(value);
}

bool PrpObjectByteArraySigned::isSignedValue(const QByteArray &bytes)
{
    const int at = firstNonBlank(bytes);
    // mid() past the end gives an empty array, which differs from the marker, so short input needs
    // no length check.
    return bytes.mid(at, containerBegin.size()) == containerBegin;
}

QByteArray PrpObjectByteArraySigned::packStored(const QByteArray &value)
{
    return qCompress(value);
}

bool PrpObjectByteArraySigned::unpackStored(const QByteArray &stored, QByteArray *value)
{
    value->clear();
    // qCompress gives four zero bytes for an empty value.
    if (stored.isEmpty() || stored == QByteArray(4, '\0'))
        return true;
    if (isCompressedFrame(stored)) {
        if (inflateFrame(stored, value))
            return true;
        // Drops the part inflated before the damage, so the caller gets no partial value. A
        // damaged frame is not tried as plain text afterwards.
        value->clear();
        qWarning("PrpObjectByteArraySigned::unpackStored: compressed value is damaged (%d bytes, %u announced)",
                 stored.size(), claimedLength(stored));
        return false;
    }
    if (isPlainValue(stored)) {
        *value = stored;
        return true;
    }
    qWarning("PrpObjectByteArraySigned::unpackStored: stored value is neither compressed nor plain (%d bytes)",
             stored.size());
    return false;
}

PrpObjectByteArraySigned::SetResult PrpObjectByteArraySigned::take(const QByteArray &content, SetResult onSuccess)
{
    // While loading is set, a valueChange() made by the subclass does not mark the property
    // changed.
    setIsLoading(true);
    const SetResult result = setValUnsigned(content);
    setIsLoading(false);
    // The subclass may report success with either value; the caller's onSuccess is returned
    // instead, since only setVal() knows whether there was a signature.
    if (result != SetUnsigned && result != SetSigned) {
        qWarning("PrpObjectByteArraySigned::setVal: %s did not take its value, result %d",
                 qPrintable(name().isEmpty() ? QStringLiteral("(unnamed)") : name()), int(result));
        return refuse(result);
    }
    setIsLoaded(true);
    // Comes after setValUnsigned(), because valueChange() sets the null flag to false even for
    // empty content.
    setIsNull(content.isEmpty());
    setChanged(false);
    return onSuccess;
}

PrpObjectByteArraySigned::SetResult PrpObjectByteArraySigned::refuse(SetResult reason)
{
    // Set before the hook runs, so an override of onInvalidSignature() already sees isRefused() as
    // true.
    m_refused = true;
    setIsLoaded(false);
    onInvalidSignature();
    return reason;
}
