/*
 * Signs and verifies CMS containers in two shapes: an armoured buffer that carries its content,
 * and an XML document with a detached container embedded as Base64 before the root's end tag.
 * Verification parses the input, checks the signatures in verifyCms and only then fills the
 * private state that the getters read. The overloads with expected certificates add the decision
 * who may have signed. signData continues the container held in that state, whereas xmlSignData
 * looks for an existing signature in the document bytes.
 */
#include "quvsigner.h"
#include "certificate.h"
#include "cryptoutil_p.h"

#include <QDebug>
#include <QVector>
#include <QXmlStreamReader>

#include <openssl/pem.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/objects.h>

using namespace QuvCrypto;

namespace {

struct CmsFree { void operator()(CMS_ContentInfo *c) const { CMS_ContentInfo_free(c); } };
using CmsPtr = std::unique_ptr<CMS_ContentInfo, CmsFree>;

const QByteArray pemBegin = QByteArrayLiteral("-----BEGIN CMS-----");
// The element is found by these exact bytes and not through an XML parser, so other quotes, a
// prefix or an extra blank make a document count as unsigned. Changing them would leave documents
// signed earlier unrecognised.
const QByteArray xmlStart = QByteArrayLiteral("<QuvSignature xmlns=\"urn:quvzarn:signature\">");
const QByteArray xmlEnd = QByteArrayLiteral("</QuvSignature>");

struct SignerInfo
{
    QByteArray certificate;
    // Null when the signer carries no signing time in one of the two ASN.1 time forms.
    QDateTime signingTime;
    QString signatureHash;
    QString messageDigest;
};

bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool isSignedDataWithContentType(CMS_ContentInfo *cms)
{
    // The content type must be plain data as well, which is also what addSigner writes into the
    // signed attributes.
    return cms && OBJ_obj2nid(CMS_get0_type(cms)) == NID_pkcs7_signed
           && OBJ_obj2nid(CMS_get0_eContentType(cms)) == NID_pkcs7_data;
}

CmsPtr readArmoured(const QByteArray &bytes)
{
    int start = 0;
    while (start < bytes.size() && isSpace(bytes.at(start)))
        ++start;
    // The PEM reader would skip any text before the marker; this test allows nothing but white
    // space there.
    if (bytes.mid(start, pemBegin.size()) != pemBegin)
        return CmsPtr();
    BioPtr bio = memBio(bytes);
    CmsPtr cms(PEM_read_bio_CMS(bio.get(), nullptr, nullptr, nullptr));
    ERR_clear_error();
    return cms;
}

CmsPtr readDer(const QByteArray &der)
{
    BioPtr bio = memBio(der);
    CmsPtr cms(d2i_CMS_bio(bio.get(), nullptr));
    ERR_clear_error();
    return cms;
}

QByteArray toDer(CMS_ContentInfo *cms)
{
    BioPtr bio = newMemBio();
    if (i2d_CMS_bio(bio.get(), cms) != 1)
        return QByteArray();
    return bioBytes(bio.get());
}

QByteArray toArmoured(CMS_ContentInfo *cms)
{
    BioPtr bio = newMemBio();
    if (PEM_write_bio_CMS(bio.get(), cms) != 1)
        return QByteArray();
    return bioBytes(bio.get());
}

QByteArray attachedContent(CMS_ContentInfo *cms)
{
    ASN1_OCTET_STRING **pos = CMS_get0_content(cms);
    // A detached container has no content string, which gives an empty result here, the same as
    // for empty content.
    if (!pos || !*pos)
        return QByteArray();
    return QByteArray(reinterpret_cast<const char *>(ASN1_STRING_get0_data(*pos)),
                      ASN1_STRING_length(*pos));
}

QVector<SignerInfo> describeSigners(CMS_ContentInfo *cms)
{
    QVector<SignerInfo> list;
    // Matches each signer to its certificate among those the container carries.
    CMS_set1_signers_certs(cms, nullptr, 0);
    ERR_clear_error();
    STACK_OF(CMS_SignerInfo) *infos = CMS_get0_SignerInfos(cms);
    for (int i = 0; i < sk_CMS_SignerInfo_num(infos); ++i) {
        CMS_SignerInfo *si = sk_CMS_SignerInfo_value(infos, i);
        SignerInfo info;
        X509 *signer = nullptr;
        // The signer's certificate is borrowed from the container, and it stays null when the
        // container has none that matches. x509Der then gives empty bytes, which indexOfDer never
        // matches.
        CMS_SignerInfo_get0_algs(si, nullptr, &signer, nullptr, nullptr);
        info.certificate = x509Der(signer);
        const int idx = CMS_signed_get_attr_by_NID(si, NID_pkcs9_signingTime, -1);
        if (idx >= 0) {
            ASN1_TYPE *t = X509_ATTRIBUTE_get0_type(CMS_signed_get_attr(si, idx), 0);
            // The value is a union, so its type has to be checked before it is read as a time.
            if (t && (t->type == V_ASN1_UTCTIME || t->type == V_ASN1_GENERALIZEDTIME))
                info.signingTime = toDateTime(reinterpret_cast<ASN1_TIME *>(t->value.asn1_string));
        }
        ASN1_OCTET_STRING *sig = CMS_SignerInfo_get0_signature(si);
        if (sig) {
            // This is the SHA-256 of the signature value itself, not of the signed content, whose
            // digest follows below.
            info.signatureHash = hexLower(digest(
                EVP_sha256(), QByteArray(reinterpret_cast<const char *>(ASN1_STRING_get0_data(sig)),
                                         ASN1_STRING_length(sig))));
        }
        // With -3 the attribute must occur exactly once and hold a single value; otherwise the
        // result is null and the digest stays empty.
        auto *md = static_cast<ASN1_OCTET_STRING *>(CMS_signed_get0_data_by_OBJ(
            si, OBJ_nid2obj(NID_pkcs9_messageDigest), -3, V_ASN1_OCTET_STRING));
        if (md) {
            info.messageDigest = hexLower(QByteArray(
                reinterpret_cast<const char *>(ASN1_STRING_get0_data(md)), ASN1_STRING_length(md)));
        }
        list.append(info);
    }
    return list;
}

// The detached content as CMS_verify is to read it. Handed a memory BIO, CMS_verify reads
// from a copy of its own, which it loses when the container's digests cannot be set up (a
// digest algorithm it does not know); behind a filter it reads this BIO itself, and what it
// chains onto it it frees again on every path.
BioPtr detachedContentBio(const QByteArray &content)
{
    BioPtr data = memBio(content);
    BioPtr filter(BIO_new(BIO_f_null()));
    if (!data || !filter)
        return BioPtr();
    // The filter takes over the data BIO, and BioFree releases the whole chain. The content bytes
    // are not copied and must outlive the result.
    BIO_push(filter.get(), data.release());
    return filter;
}

// Verifies every signature of the container over the content (detached) or the carried
// content; certificates are not judged here, only whether each signer's key made its signature.
bool verifyCms(CMS_ContentInfo *cms, const QByteArray *detachedContent, QByteArray *content)
{
    if (!isSignedDataWithContentType(cms) || sk_CMS_SignerInfo_num(CMS_get0_SignerInfos(cms)) < 1)
        return false;
    const bool detached = CMS_is_detached(cms) == 1;
    // The caller's expectation must fit the container: content passed in calls for a detached
    // container, a null pointer for one that carries its content. A mismatch is refused instead of
    // letting one of the two contents be ignored.
    if (detached != (detachedContent != nullptr))
        return false;
    // Every signer must carry signed attributes, so the signing time is covered by the signature.
    STACK_OF(CMS_SignerInfo) *infos = CMS_get0_SignerInfos(cms);
    for (int i = 0; i < sk_CMS_SignerInfo_num(infos); ++i) {
        if (CMS_signed_get_attr_count(sk_CMS_SignerInfo_value(infos, i)) <= 0)
            return false;
    }
    BioPtr dcont;
    if (detachedContent) {
        dcont = detachedContentBio(*detachedContent);
        if (!dcont)
            return false;
    }
    BioPtr out = newMemBio();
    // A null content BIO makes CMS_verify read the carried content. CMS_BINARY keeps it from
    // translating line ends, so the digest covers the bytes exactly as they are.
    const int ok = CMS_verify(cms, nullptr, nullptr, dcont.get(), out.get(),
                              CMS_NO_SIGNER_CERT_VERIFY | CMS_BINARY);
    // Read before the result is tested, so that the error queue is emptied on success as well.
    const QString error = lastError();
    if (ok != 1) {
        qDebug() << "QUVSigner::verify: signature does not verify:" << error;
        return false;
    }
    if (content)
        *content = detachedContent ? *detachedContent : attachedContent(cms);
    return true;
}

CmsPtr newContainer(const QByteArray &content, bool detached)
{
    // CMS_PARTIAL leaves the container open, without a signer, so that addSigner can complete it.
    // For a detached container the content is not stored at all; it enters only through the digest
    // that addSigner computes.
    CmsPtr cms(CMS_sign(nullptr, nullptr, nullptr, nullptr,
                        CMS_PARTIAL | CMS_BINARY | (detached ? CMS_DETACHED : 0)));
    if (!cms)
        return CmsPtr();
    if (!detached) {
        if (CMS_set_detached(cms.get(), 0) != 1)
            return CmsPtr();
        ASN1_OCTET_STRING **pos = CMS_get0_content(cms.get());
        if (!pos || !*pos)
            return CmsPtr();
        // The content is set here and never streamed, so it must not be marked as such.
        (*pos)->flags &= ~ASN1_STRING_FLAG_CONT;
        if (ASN1_OCTET_STRING_set(*pos, reinterpret_cast<const unsigned char *>(content.constData()),
                                  content.size()) != 1)
            return CmsPtr();
    }
    return cms;
}

bool hasCertificate(CMS_ContentInfo *cms, X509 *x509)
{
    // CMS_get1_certs returns null when there are no certificates; the count is then -1 and the
    // loop does not run. The list holds its own references, which X509StackPtr gives back.
    const X509StackPtr certs(CMS_get1_certs(cms));
    bool found = false;
    for (int i = 0; i < sk_X509_num(certs.get()) && !found; ++i)
        found = X509_cmp(sk_X509_value(certs.get(), i), x509) == 0;
    return found;
}

int addSigner(CMS_ContentInfo *cms, X509 *x509, EVP_PKEY *key, const EVP_MD *md,
              const QDateTime &time, const QByteArray &content)
{
    // CMS_PARTIAL here postpones the signature until the attributes below are in place.
    unsigned int flags = CMS_PARTIAL | CMS_BINARY | CMS_NOSMIMECAP;
    // A certificate already in the container, as when it signs a second time, is not added again.
    if (hasCertificate(cms, x509))
        flags |= CMS_NOCERTS;
    CMS_SignerInfo *si = CMS_add1_signer(cms, x509, key, md, flags);
    if (!si) {
        qWarning() << "QUVSigner::signData: signer not accepted:" << lastError();
        return QUVSigner::SigningFailed;
    }
    // Uses the digest the signer was created with; a different one would give a messageDigest
    // attribute that fails verification.
    const QByteArray contentDigest = digest(md, content);
    const QDateTime at = time.isValid() ? time.toUTC() : QDateTime::currentDateTimeUtc();
    // ASN1_TIME_set picks the form by year, UTCTime up to 2049 and GeneralizedTime from 2050, so
    // the attribute below takes its type from the result. Fractions of a second are lost.
    const Asn1TimePtr signingTime(ASN1_TIME_set(nullptr, time_t(at.toSecsSinceEpoch())));
    // The order matters: the signature covers the attributes, so they must all be present before
    // CMS_SignerInfo_sign. A length of -1 passes an ASN.1 object, any other length raw bytes.
    const bool ok =
        !contentDigest.isEmpty() && signingTime
        && CMS_signed_add1_attr_by_NID(si, NID_pkcs9_contentType, V_ASN1_OBJECT,
                                       OBJ_nid2obj(NID_pkcs7_data), -1) == 1
        && CMS_signed_add1_attr_by_NID(si, NID_pkcs9_messageDigest, V_ASN1_OCTET_STRING,
                                       contentDigest.constData(), contentDigest.size()) == 1
        && CMS_signed_add1_attr_by_NID(si, NID_pkcs9_signingTime, signingTime->type, signingTime.get(),
                                       -1) == 1
        && CMS_SignerInfo_sign(si) == 1;
    if (!ok) {
        qWarning() << "QUVSigner::signData: signing failed:" << lastError();
        return QUVSigner::SigningFailed;
    }
    return QUVSigner::Ok;
}

// Position of the root element's end tag when the document ends with it (white space after
// it allowed); -1 otherwise. name receives the tag name.
int rootEndTag(const QByteArray &xml, QByteArray *name)
{
    // For "<a><b/></a>" followed by a line feed, end drops from 12 to 11, the last "</" is at 7,
    // the name is "a" and the result is 7.
    int end = xml.size();
    while (end > 0 && isSpace(xml.at(end - 1)))
        --end;
    if (end == 0 || xml.at(end - 1) != '>')
        return -1;
    const int open = xml.lastIndexOf("</", end - 1);
    // A root written as an empty element, such as "<a/>", has no end tag and is refused here.
    if (open < 0)
        return -1;
    QByteArray tag = xml.mid(open + 2, end - 1 - open - 2);
    while (!tag.isEmpty() && isSpace(tag.at(tag.size() - 1)))
        tag.chop(1);
    if (tag.isEmpty())
        return -1;
    // Catches documents with something after the root: in "</a><!-- x -->" the text taken as the
    // name contains '>' and is refused.
    for (char c : tag) {
        if (isSpace(c) || c == '<' || c == '>' || c == '/')
            return -1;
    }
    if (name)
        *name = tag;
    return open;
}

// Well-formed, with the given root element name.
bool wellFormedWithRoot(const QByteArray &xml, const QByteArray &rootName)
{
    QXmlStreamReader reader(xml);
    bool rootSeen = false;
    // Reads on to the end even after the root name has matched, because an error may come later.
    // The name includes a prefix, as the raw tag from rootEndTag does.
    while (!reader.atEnd()) {
        reader.readNext();
        if (!rootSeen && reader.isStartElement()) {
            rootSeen = true;
            if (reader.qualifiedName().toUtf8() != rootName)
                return false;
        }
    }
    return rootSeen && !reader.hasError();
}

bool isBase64Text(const QByteArray &text)
{
    // QByteArray::fromBase64 skips characters outside the alphabet, so foreign text inside the
    // element would otherwise go unnoticed. Padding is not checked, and empty text passes.
    for (char c : text) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')
                        || c == '+' || c == '/' || c == '=' || isSpace(c);
        if (!ok)
            return false;
    }
    return true;
}

// Splits a signed XML document into the document without its signature element and the
// container DER. The element must be the one the signer writes: the last child of the root,
// right before the root's end tag, holding nothing but Base64.
bool splitSignedXml(const QByteArray &xml, QByteArray *unsignedXml, QByteArray *containerDer)
{
    const int start = xml.lastIndexOf(xmlStart);
    if (start < 0)
        return false;
    const int end = xml.indexOf(xmlEnd, start + xmlStart.size());
    if (end < 0)
        return false;
    const QByteArray text = xml.mid(start + xmlStart.size(), end - start - xmlStart.size());
    if (!isBase64Text(text))
        return false;
    const int after = end + xmlEnd.size();
    QByteArray rootName;
    const int rootEnd = rootEndTag(xml, &rootName);
    // Also covers the result -1, since after is greater than zero.
    if (rootEnd < after)
        return false;
    for (int i = after; i < rootEnd; ++i) {
        if (!isSpace(xml.at(i)))
            return false;
    }
    if (!wellFormedWithRoot(xml, rootName))
        return false;
    // The bytes on both sides of the element are joined unchanged, because the signature covers
    // them exactly: "<a>x", the element and "</a>" give "<a>x</a>". White space after the element
    // stays part of the signed content.
    if (unsignedXml)
        *unsignedXml = xml.left(start) + xml.mid(after);
    if (containerDer)
        *containerDer = QByteArray::fromBase64(text);
    return true;
}

const EVP_MD *digestByName(const QString &name)
{
    if (name.isEmpty())
        return EVP_sha256();
    // Null for a name OpenSSL does not know, which signData reports as UnknownDigest.
    return EVP_get_digestbyname(name.toLatin1().constData());
}

} // namespace

class QUVSignerPrivate
{
public:
    QByteArray data;            // content to sign, or the verified content
    QByteArray containerDer;    // verified or produced container; empty when there is none
    QByteArray signedData;
    // Tells which shape containerDer and signedData have; signData extends only a container that
    // did not come from XML.
    bool xml = false;
    QVector<SignerInfo> signers;

    // Leaves data alone, because signing reads its content from there too.
    void clearContainer()
    {
        containerDer.clear();
        signedData.clear();
        signers.clear();
        xml = false;
    }
    const SignerInfo *at(int index) const
    {
        // The pointer leads into the list and is good only until signers changes. Null for an
        // index out of range lets the getters return an empty value.
        return index >= 0 && index < signers.size() ? &signers.at(index) : nullptr;
    }
};

QUVSigner::QUVSigner(QObject *parent)
    : QObject(parent), d(new QUVSignerPrivate)
{
}

QUVSigner::QUVSigner(const QByteArray &data, QObject *parent)
    : QObject(parent), d(new QUVSignerPrivate)
{
    d->data = data;
}

QUVSigner::~QUVSigner() = default;

bool QUVSigner::isSignedBuffer(const QByteArray &bytes)
{
    CmsPtr cms = readArmoured(bytes);
    // Looks at the structure alone; no signature is verified here.
    return isSignedDataWithContentType(cms.get()) && CMS_is_detached(cms.get()) == 0;
}

bool QUVSigner::isSignedXml(const QByteArray &bytes)
{
    QByteArray der;
    if (!splitSignedXml(bytes, nullptr, &der))
        return false;
    CmsPtr cms = readDer(der);
    return isSignedDataWithContentType(cms.get()) && CMS_is_detached(cms.get()) == 1;
}

bool QUVSigner::verify(const QByteArray &signedData, int encoding)
{
    // Earlier results go before anything is tested, so a failed call leaves no signers or
    // container behind. The content is replaced only on success.
    d->clearContainer();
    if (encoding != 0)
        return false;
    CmsPtr cms = readArmoured(signedData);
    QByteArray content;
    if (!cms || !verifyCms(cms.get(), nullptr, &content))
        return false;
    d->data = content;
    // Kept so that a later signData can add a signer to this container instead of starting a new
    // one.
    d->containerDer = toDer(cms.get());
    d->signedData = signedData;
    d->signers = describeSigners(cms.get());
    return true;
}

bool QUVSigner::xmlVerify(const QByteArray &xml)
{
    d->clearContainer();
    QByteArray unsignedXml;
    QByteArray der;
    if (!splitSignedXml(xml, &unsignedXml, &der))
        return false;
    CmsPtr cms = readDer(der);
    // The container is checked against the document with the signature element cut out, the same
    // bytes that xmlSignData digested.
    if (!cms || !verifyCms(cms.get(), &unsignedXml, nullptr))
        return false;
    d->data = unsignedXml;
    d->containerDer = der;
    d->signedData = xml;
    d->xml = true;
    d->signers = describeSigners(cms.get());
    return true;
}

namespace {

// DER of each expected certificate; an unreadable PEM one matches nothing.
QList<QByteArray> expectedDer(const QList<QByteArray> &expected)
{
    QList<QByteArray> der;
    for (const QByteArray &cert : expected) {
        // DER is compared as given: a certificate's encoding is its identity.
        if (!looksLikePem(cert)) {
            der.append(cert);
            continue;
        }
        X509Ptr x = readX509(cert);
        // An unreadable entry still takes its place in the list, so that positions stay those of
        // the caller's list.
        der.append(x ? x509Der(x.get()) : QByteArray());
    }
    return der;
}

int indexOfDer(const QList<QByteArray> &der, const QByteArray &certificate)
{
    // Without this test a signer lacking a certificate would match the empty entry of an
    // unreadable expected one.
    if (certificate.isEmpty())
        return -1;
    for (int i = 0; i < der.size(); ++i) {
        if (der.at(i) == certificate)
            return i;
    }
    return -1;
}

} // namespace

int QUVSigner::signerIndexIn(const QList<QByteArray> &expected, int index) const
{
    const SignerInfo *info = d->at(index);
    // The result -1 stands both for an index out of range and for a signer who is not among the
    // expected.
    return info ? indexOfDer(expectedDer(expected), info->certificate) : -1;
}

bool QUVSigner::verify(const QByteArray &signedData, const QList<QByteArray> &expected, int *matched)
{
    const bool ok = verify(signedData, 0);
    // When the signature does not verify, acceptSigners is not reached and matched keeps the
    // caller's value.
    return ok && acceptSigners(expected, matched);
}

bool QUVSigner::xmlVerify(const QByteArray &xml, const QList<QByteArray> &expected, int *matched)
{
    const bool ok = xmlVerify(xml);
    return ok && acceptSigners(expected, matched);
}

// The signature's own key made it (CMS_verify checked that against the certificate the
// container carries), so comparing that certificate with the expected ones decides who signed.
bool QUVSigner::acceptSigners(const QList<QByteArray> &expected, int *matched)
{
    // With A and B expected, signers B and A give true and matched 1, the position of the first
    // signer's certificate; signers B and C give false and matched -1.
    if (matched)
        *matched = -1;
    const QList<QByteArray> der = expectedDer(expected);
    int first = -1;
    for (int i = 0; i < d->signers.size(); ++i) {
        const int at = indexOfDer(der, d->signers.at(i).certificate);
        if (at < 0) {
            qWarning("QUVSigner::verify: signature %d was made by a certificate that is not expected", i);
            // One unexpected signer rejects the whole container, and the content goes with it, so
            // that the getters cannot hand out data that was refused.
            d->clearContainer();
            d->data.clear();
            return false;
        }
        if (i == 0)
            first = at;
    }
    if (matched)
        *matched = first;
    return true;
}

int QUVSigner::signData(const Certificate &cert, const QDateTime &time, const QString &digestName,
                        int encoding)
{
    if (encoding != 0)
        return UnsupportedEncoding;
    X509 *x509 = static_cast<X509 *>(cert.x509Handle());
    EVP_PKEY *key = static_cast<EVP_PKEY *>(cert.privateKeyHandle());
    if (!x509)
        return NoCertificate;
    if (!key)
        return NoPrivateKey;
    const EVP_MD *md = digestByName(digestName);
    if (!md)
        return UnknownDigest;

    // A verified signed XML document is not a buffer container; its content is signed afresh.
    CmsPtr cms;
    // After a verified buffer or an earlier signData the new signature joins the existing ones, so
    // signing twice yields one container with two signers. Empty content is refused only when a
    // new container is started.
    if (!d->containerDer.isEmpty() && !d->xml) {
        cms = readDer(d->containerDer);
    } else {
        if (d->data.isEmpty())
            return NoContent;
        cms = newContainer(d->data, false);
    }
    if (!cms)
        return SigningFailed;
    const int status = addSigner(cms.get(), x509, key, md, time, d->data);
    if (status != Ok)
        return status;
    // The object's state changes only after the signer was added and the container written, so a
    // failure up to here leaves the previous results in place.
    const QByteArray armoured = toArmoured(cms.get());
    if (armoured.isEmpty())
        return SigningFailed;
    d->containerDer = toDer(cms.get());
    d->signedData = armoured;
    d->xml = false;
    d->signers = describeSigners(cms.get());
    return Ok;
}

int QUVSigner::xmlSignData(const Certificate &cert, int kind, const QDateTime &time, bool replace,
                           const QStringList &extraCertificates)
{
    if (kind != 1)
        return UnsupportedEncoding;
    X509 *x509 = static_cast<X509 *>(cert.x509Handle());
    EVP_PKEY *key = static_cast<EVP_PKEY *>(cert.privateKeyHandle());
    if (!x509)
        return NoCertificate;
    if (!key)
        return NoPrivateKey;
    if (d->data.isEmpty())
        return NoContent;

    QByteArray document = d->data;
    CmsPtr cms;
    QByteArray unsignedXml;
    QByteArray der;
    // With replace the old container is simply dropped. Otherwise it must verify over the stripped
    // document first, because the new signer digests those same bytes and old and new signatures
    // have to cover one content.
    if (splitSignedXml(document, &unsignedXml, &der)) {
        document = unsignedXml;
        if (!replace) {
            cms = readDer(der);
            if (!cms || !verifyCms(cms.get(), &document, nullptr))
                return ContainerNotVerified;
        }
    }
    QByteArray rootName;
    // Found again in the stripped document, since cutting out the element moved the end tag.
    const int rootEnd = rootEndTag(document, &rootName);
    if (rootEnd < 0 || !wellFormedWithRoot(document, rootName))
        return NotXml;
    if (!cms)
        cms = newContainer(document, true);
    if (!cms)
        return SigningFailed;
    for (const QString &extra : extraCertificates) {
        QByteArray bytes = extra.toLatin1();
        // An extra certificate may be PEM text or bare Base64 of its DER form.
        if (!looksLikePem(bytes))
            bytes = QByteArray::fromBase64(bytes);
        X509Ptr x = readX509(bytes);
        if (!x)
            return BadCertificate;
        // Certificates already in the container are passed over, so repeated extras do no harm.
        if (!hasCertificate(cms.get(), x.get()) && CMS_add1_cert(cms.get(), x.get()) != 1)
            return SigningFailed;
    }
    const int status = addSigner(cms.get(), x509, key, digestByName(QString()), time, document);
    if (status != Ok)
        return status;
    const QByteArray containerDer = toDer(cms.get());
    if (containerDer.isEmpty())
        return SigningFailed;
    const QByteArray element = xmlStart + containerDer.toBase64() + xmlEnd;
    // The stored content is the document without its signature, so another call on this object
    // starts a new container. To add a signature, the signed document itself has to be the data.
    d->data = document;
    d->containerDer = containerDer;
    // The element goes right before the root's end tag, the one place splitSignedXml accepts: in
    // "<a>x</a>" that is position 4.
    d->signedData = document.left(rootEnd) + element + document.mid(rootEnd);
    d->xml = true;
    d->signers = describeSigners(cms.get());
    return Ok;
}

QByteArray QUVSigner::getData() const
{
    return d->data;
}

QByteArray QUVSigner::getSignedData() const
{
    // Armoured text after the buffer methods, the complete signed document after the XML ones, and
    // empty after a failed verification.
    return d->signedData;
}

int QUVSigner::getSignatureCount() const
{
    return d->signers.size();
}

QByteArray QUVSigner::getCertificate(int index) const
{
    const SignerInfo *info = d->at(index);
    return info ? info->certificate : QByteArray();
}

QDateTime QUVSigner::getSigningTime(int index) const
{
    const SignerInfo *info = d->at(index);
    return info ? info->signingTime : QDateTime();
}

QString QUVSigner::getSignatureHash(int index) const
{
    const SignerInfo *info = d->at(index);
    return info ? info->signatureHash : QString();
}

QString QUVSigner::getMessageDigest(int index) const
{
    const SignerInfo *info = d->at(index);
    return info ? info->messageDigest : QString();
}

int QUVSigner::getSignatureValidity(int index) const
{
    // Signers are only listed for containers whose every signature verified.
    return d->at(index) ? 1 : 0;
}
