/*
 * Turns a revocation list, its authority's certificate and four text attributes into an XML
 * document and back, on top of the base class's buffer, DOM and signature handling. Reading runs
 * from bytes to m_doc in the base class and then through process() into the fields; writing builds
 * m_doc from the fields and leaves the bytes in m_buffer. Either way m_doc is working space that
 * is cleared once used, so a new read needs a new parse.
 */
#include "crlobject.h"

#include "quvsigner.h"

#include <QDebug>

namespace {

// A value that is itself a signature container stands as it is; anything else as Base64.
QString toElementText(const QByteArray &bytes)
{
    if (QUVSigner::isSignedBuffer(bytes)) {
        // XML text cannot carry a NUL character, so the container's text ends before the first
        // one.
        const int nul = bytes.indexOf('\0');
        return QString::fromUtf8(nul < 0 ? bytes : bytes.left(nul));
    }
    return QString::fromLatin1(bytes.toBase64());
}

QByteArray fromElementText(const QString &text)
{
    // The container test comes before Base64 decoding and mirrors toElementText; fromBase64 skips
    // characters outside its alphabet, so it would turn a container into garbage without reporting
    // it.
    const QByteArray utf8 = text.toUtf8();
    if (QUVSigner::isSignedBuffer(utf8))
        return utf8;
    return QByteArray::fromBase64(utf8);
}

} // namespace

CrlObject::CrlObject() = default;

CrlObject::CrlObject(const QByteArray &data)
    : QUVData(data, DetectSigned)
{
    // The base constructor has parsed the bytes into m_doc but cannot reach this class's
    // process(), as virtual calls during base construction stay in the base; the fields are
    // therefore filled here.
    m_valid = process();
}

CrlObject::~CrlObject() = default;

QByteArray CrlObject::serialize()
{
    qDebug("CrlObject::serialize(): begin");
    m_doc = QDomDocument();
    m_doc.appendChild(m_doc.createProcessingInstruction(
        QStringLiteral("xml"), QStringLiteral("version=\"1.0\" encoding=\"UTF-8\"")));
    QDomElement root = m_doc.createElement(QStringLiteral("CrlObject"));
    m_doc.appendChild(root);
    root.setAttribute(QStringLiteral("what"), m_what);
    root.setAttribute(QStringLiteral("CA"), m_ca);
    root.setAttribute(QStringLiteral("format"), m_format);
    root.setAttribute(QStringLiteral("hash"), m_hash);
    addChild(root, QStringLiteral("CRL"), toElementText(m_crl.getData()));
    addChild(root, QStringLiteral("CaCert"), toElementText(m_caCert.getData()));
    m_buffer = m_doc.toByteArray(1);
    m_doc.clear();
    qDebug("CrlObject::serialize(): end");
    return m_buffer;
}

// setData() in the base class ends in this override when the value is valid, so new bytes also
// refresh the fields.
bool CrlObject::deserialize()
{
    const bool ok = QUVData::deserialize();
    if (ok)
        process();
    return ok;
}

bool CrlObject::process()
{
    if (m_doc.isNull()) {
        qWarning("CrlObject::process(): dom is null");
        return false;
    }
    const QDomElement root = m_doc.documentElement();
    if (root.tagName() != QLatin1String("CrlObject")) {
        qWarning("CrlObject::process(): wrong tag %s", qPrintable(root.tagName()));
        return false;
    }
    m_what = root.attribute(QStringLiteral("what"));
    m_ca = root.attribute(QStringLiteral("CA"));
    m_format = root.attribute(QStringLiteral("format"));
    m_hash = root.attribute(QStringLiteral("hash"));
    // Text nodes and unknown elements are passed over; if an element is repeated, the last one
    // wins.
    for (QDomNode node = root.firstChild(); !node.isNull(); node = node.nextSibling()) {
        const QDomElement element = node.toElement();
        if (element.isNull())
            continue;
        if (element.tagName() == QLatin1String("CRL"))
            m_crl.setData(fromElementText(element.text()));
        else if (element.tagName() == QLatin1String("CaCert"))
            m_caCert.setData(fromElementText(element.text()));
    }
    // After this a further process() call returns false until deserialize() has filled the DOM
    // again.
    m_doc.clear();
    qDebug("CrlObject::process(): ca %s, what %s, format %s, cert count %d, crl count %d",
           qPrintable(m_ca), qPrintable(m_what), qPrintable(m_format), m_caCert.getData().size(),
           m_crl.getData().size());
    return true;
}

void CrlObject::setWhat(const QString &what) { m_what = what; }
QString CrlObject::getWhat() const { return m_what; }
void CrlObject::setCA(const QString &ca) { m_ca = ca; }
QString CrlObject::getCA() const { return m_ca; }
void CrlObject::setFormat(const QString &format) { m_format = format; }
QString CrlObject::getFormat() const { return m_format; }
void CrlObject::setHash(const QString &hash) { m_hash = hash; }
QString CrlObject::getHash() const { return m_hash; }
void CrlObject::setCrl(const QByteArray &crl) { m_crl.setData(crl); }
QByteArray CrlObject::getCrl() const { return m_crl.getData(); }
void CrlObject::setCACert(const QByteArray &cert) { m_caCert.setData(cert); }
QByteArray CrlObject::getCACert() const { return m_caCert.getData(); }

void CrlObject::putToWsCRListData(ns__CRListData &) const
{
}

void CrlObject::takeFromWsCRListData(ns__CRListData &)
{
}
