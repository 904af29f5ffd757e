/*
 * Moves a document between plain bytes, a signature container and a DOM, and produces or checks
 * the container through m_signer. Incoming bytes are sorted into container or plain; a container
 * must verify before its content reaches m_buffer, and m_buffer is then parsed into m_doc for the
 * subclass to read. Signing goes the other way: the subclass's serialize() fills m_buffer,
 * m_signer wraps it, and m_signedBuffer and m_signers are taken from the result.
 */
#include "quvdata.h"

#include "certificate.h"
#include "quvsigner.h"
#include "xmlentitybound.h"

#include <QDebug>

QUVData::QUVData() = default;

// Calls to deserialize() are qualified because a virtual call here would not reach the subclass
// anyway; a subclass constructor has to run process() itself on the finished DOM. With IsSigned or
// NotSigned the caller's word replaces the test of the bytes.
QUVData::QUVData(const QByteArray &data, Signed mode)
{
    const bool isSigned = mode == DetectSigned ? QUVSigner::isSignedBuffer(data) : mode == IsSigned;
    if (isSigned) {
        m_signedBuffer = data;
        m_signer = new QUVSigner(nullptr);
        verify();
        if (m_valid)
            m_valid = QUVData::deserialize();
    } else {
        m_valid = true;
        m_buffer = data;
        m_signer = new QUVSigner(m_buffer, nullptr);
        m_valid = QUVData::deserialize();
    }
}

QUVData::~QUVData()
{
    delete m_signer;
}

bool QUVData::deserialize()
{
    if (m_buffer.isNull()) {
        qWarning("QUVData::deserialize(): Buffer is empty!");
        return false;
    }
    m_doc.clear();
    // The bytes often come from outside; entities that would blow up in the DOM are refused
    // before it expands them.
    QString reason;
    if (!xmlEntityExpansionWithin(m_buffer, QuvXmlEntityExpansionLimit, &reason)) {
        m_errorMsg = reason;
        qWarning("QUVData::deserialize(): document refused: %s", qPrintable(reason));
        return false;
    }
    if (!m_doc.setContent(m_buffer, true, &m_errorMsg, &m_errorLine, &m_errorColumn)) {
        qWarning("QUVData::deserialize(): Error in parsing - line(%d), col(%d)\n%s", m_errorLine,
                 m_errorColumn, qPrintable(m_errorMsg));
        return false;
    }
    return true;
}

void QUVData::verify()
{
    if (!m_signer) {
        qWarning("QUVData::verify(): no signature!!");
        return;
    }
    // m_buffer and m_signers are replaced after the container has verified; after a failure they
    // still hold earlier values, so isValid() has to be asked before they are used.
    m_valid = m_signer->verify(m_signedBuffer, 0);
    if (!m_valid)
        return;
    m_buffer = m_signer->getData();
    readSigners(*m_signer);
}

void QUVData::readSigners(const QUVSigner &from)
{
    // Cleared first, since verify() and sign() may both run on one object and the list would
    // otherwise hold signers twice.
    m_signers.clear();
    for (int i = 0; i < from.getSignatureCount(); ++i) {
        QUVSignature signature;
        signature.setCertificate(from.getCertificate(i));
        signature.setSignatureDate(from.getSigningTime(i));
        signature.setSignatureHash(from.getSignatureHash(i));
        signature.setSignerName(Certificate(signature.certificate()).subjectName());
        qDebug("QUVData::verify(): signer name %s", qPrintable(signature.signerName()));
        m_signers.append(signature);
    }
}

void QUVData::setData(const QByteArray &data)
{
    qDebug("QUVData::setData(): count %d", data.size());
    if (QUVSigner::isSignedBuffer(data)) {
        m_signedBuffer = data;
        if (!m_signer)
            m_signer = new QUVSigner(nullptr);
        verify();
    } else {
        m_valid = true;
        m_buffer = data;
        // An existing signer stays although it may hold other content; sign() compares contents
        // and replaces it when they differ.
        if (!m_signer)
            m_signer = new QUVSigner(m_buffer, nullptr);
    }
    if (m_valid)
        deserialize();
}

bool QUVData::sign(const Certificate &cert, const QString &text)
{
    const int code = sign(cert, QDateTime(), text, true);
    m_valid = code == 0;
    return code == 0;
}

// A null certificate or one without a private key ends with the signer's own code and clears
// m_valid; missing content ends with 2. Serialising comes before the content test, because it is
// what fills m_buffer.
int QUVData::sign(const Certificate &cert, const QDateTime &time, const QString &text,
                  bool bSerialize)
{
    qDebug("QUVData::sign(): begin; bSerialize %s", bSerialize ? "true" : "false");
    // Success without a signature would let a caller store the content as if it were signed.
    if (cert.isNull()) {
        qWarning("QUVData::sign(): no cert!");
        m_valid = false;
        return QUVSigner::NoCertificate;
    }
    if (!cert.hasPrivateKey()) {
        qWarning("QUVData::sign(): the certificate has no private key");
        m_valid = false;
        return QUVSigner::NoPrivateKey;
    }
    if (bSerialize)
        serialize();
    if (m_buffer.isEmpty())
        return 2;
    // A new signature joins the verified container only when that container carries exactly
    // the content being signed; content changed since (setData, a new serialisation) gets a
    // container of its own, or the signature would not cover it.
    const bool joinContainer = m_signer && m_signer->getSignatureCount() != 0
                               && m_signer->getData() == m_buffer;
    // With bSerialize false, a second call on unchanged content keeps the signer and adds to its
    // container; after setData() with other bytes the comparison fails and a fresh container is
    // started.
    if (!joinContainer) {
        qDebug("QUVData::sign(): new signer");
        delete m_signer;
        m_signer = new QUVSigner(m_buffer, nullptr);
    }
    const int code = m_signer->signData(cert, time, text, 0);
    if (code != 0) {
        qWarning("QUVData::sign(): error during sign");
        m_valid = false;
        return code;
    }
    m_signedBuffer = m_signer->getSignedData();
    // The signers are read back from the finished container with a separate signer, so m_signers
    // describes the bytes that signedData() hands out.
    QUVSigner check(nullptr);
    check.verify(m_signedBuffer, 0);
    readSigners(check);
    m_valid = true;
    qDebug("QUVData::sign(): end");
    return 0;
}

QByteArray QUVData::signedData() const
{
    return m_signedBuffer;
}

QUVSignature QUVData::signer(int i) const
{
    qDebug("QUVData::signer(): index %d, count %d", i, m_signers.size());
    const QUVSignature result = (i < 0 || i >= m_signers.size()) ? QUVSignature() : m_signers.at(i);
    qDebug("QUVData::signer(): name %s", qPrintable(result.signerName()));
    return result;
}

int QUVData::signerCount() const
{
    return m_signers.size();
}

bool QUVData::isValid() const
{
    return m_valid;
}

namespace {
QDomElement appendElement(QDomDocument &doc, QDomElement &parent, const QString &tag,
                          const QString &text, bool cdata)
{
    QDomElement element = doc.createElement(tag);
    parent.appendChild(element);
    // Empty text leaves the element without a child node; the casts to QDomNode give both branches
    // of the choice one type.
    if (!text.isEmpty())
        element.appendChild(cdata ? QDomNode(doc.createCDATASection(text)) : QDomNode(doc.createTextNode(text)));
    return element;
}
} // namespace

QDomElement QUVData::addChild(QDomElement &parent, const QString &tag, const QString &text)
{
    return appendElement(m_doc, parent, tag, text, false);
}

QDomElement QUVData::addCDataChild(QDomElement &parent, const QString &tag, const QString &text)
{
    return appendElement(m_doc, parent, tag, text, true);
}
