/*
 * Declares an in-memory envelope that is used in two directions. To send, a caller fills the
 * fields through the setters, adds packaged documents and attachments, then calls serialize. To
 * read, the bytes go through process, or through processEnvelope when envelopes may be nested, and
 * the getters then give the values. Type, subtype, status and class are held as text, with enum
 * setters, int getters and static name tables translating between the text and the numbers.
 */
#ifndef QUVENVELOPEDATA_H
#define QUVENVELOPEDATA_H

#include "quvattachment.h"
#include "quvdata.h"
#include "quvpackagedenvelope.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

// Both classes appear below only as reference parameters, so a forward declaration is enough here.
// A source file that creates or uses one must include its real header. QDomElement is not declared
// here and has to arrive through one of the included headers.
class Certificate;
class QXmlStreamWriter;

// The signed document envelope: routing and classification fields, one main document, packaged
// documents, attachments and an e-mail body, written as XML (serialize) and read back (process).
// An envelope unwrapped from an "ENVELOPE" envelope owns its outer envelope (parentEnvelope).
class QUVEnvelopeData : public QUVData
{
public:
    // The numbers are written out and have a gap: 19 and 20 are not used, and 21 follows 18. A new
    // entry needs its own explicit value, so that the existing numbers do not shift.
    enum QUVMessageType {
        UNKNOWN = 0,
        CUSTOM_DOC = 1,
        RET_STATUS = 2,
        REJECTION = 3,
        ACCEPTANCE = 4,
        PERMISSIONS = 5,
        ENVELOPE = 6,
        CONTRACT = 7,
        TERMINATIONAGREEMENT = 8,
        PERMRESPSTATUS = 9,
        CONTRACTCHANGE = 10,
        PACKAGE = 11,
        SERVICESUBSCRIBTION = 12,
        SERVICESPEC = 13,
        OPTIONS = 14,
        RESPONSERESPONSE = 15,
        ADDRESSBOOKREQUEST = 16,
        TIMESTAMP = 17,
        ADDRESSBOOKRESPSTATUS = 18,
        DEPENDENTCOMPANYREQUEST = 21,
        DEPENDENTCOMPANYRESPONSE = 22,
        PUBLISHSERVICEREQUEST = 23,
        TRANSACTION = 24,
        SUBCOMPANYCHANGE = 25
    };
    // These enums are unscoped, so their enumerators share the class scope. UNKNOWN is already
    // taken by the message type, which is why the zero values here and below carry a prefix.
    enum QUVMessageSubType { SUBTYPE_UNKNOWN = 0, CONFIRMATION = 1 };
    enum QUVResponseStatus {
        STATUS_UNKNOWN = 0,
        Unexistent_Member = 1,
        Server_Side_Error = 2,
        Message_Delivered = 3,
        Message_Received = 4,
        Message_Accepted = 5,
        Message_Aborted = 6,
        Signature_Invalid = 7,
        Signature_Missing = 8,
        User_Creation_Failed = 9,
        ClientSideError = 10,
        Permission_User_Cert_CA_Not_Trusted = 11,
        PermissionSetFailed = 12,
        CertAlreadyRegistered = 13,
        MembershipTypeChangeFailed = 14,
        MessageQueued = 15,
        CompanySuspended = 16,
        MessageSentOverEmail = 17,
        MessageInProcessing = 18
    };
    enum QUVMessageClass { CLASS_NONE = 0, ORDINARY = 1, REGISTERED = 2, RECEIPT = 3 };

    // How many envelopes processEnvelope unwraps below the outermost one; a deeper chain ends
    // as an invalid envelope, so outside data cannot make us verify without end.
    static constexpr int MaxNestedEnvelopes = 16;

    // An explicit constructor keeps a bare QUVData::Signed value from turning silently into an
    // envelope where one is expected.
    explicit QUVEnvelopeData(QUVData::Signed mode);
    QUVEnvelopeData(const QByteArray &data, QUVData::Signed mode);
    // Destroying an unwrapped envelope also ends the outer envelopes it owns, so pointers to them
    // must not be used afterwards.
    ~QUVEnvelopeData() override;

    // This overload is the one reached through a QUVData pointer; choosing a document format takes
    // the overload below.
    QByteArray serialize() override;
    // format: "base64", "raw", "xml" or "xml_root" for the main and packaged documents.
    QByteArray serialize(const QString &format);
    // The result has to be checked before the getters are relied on, since a false return means
    // the fields may not describe a complete envelope.
    bool process() override;

    // Opens signed envelope bytes and unwraps nested "ENVELOPE" envelopes; never null, the
    // caller owns the result (and through it the outer envelopes).
    static QUVEnvelopeData *processEnvelope(const QByteArray &data);
    // 32 lowercase hex digits: MD5 of a fresh GUID, the local time ("yyyyMMddhhmmsszzz") and seed.
    static QString createDocumentId(const QString &seed);

    static const char *messageTypeToName(QUVMessageType value);
    static const char *messageSubTypeToName(QUVMessageSubType value);
    static const char *responseStatusToName(QUVResponseStatus value);
    static const char *messageClassToName(QUVMessageClass value);
    // The reverse lookups take a C string and return int, not the enum. A QString field must first
    // be converted to bytes that outlive the call, and the result needs a cast before it can go to
    // an enum setter or a ToName function.
    static int nameToMessageType(const char *name);
    static int nameToMessageSubType(const char *name);
    static int nameToResponseStatus(const char *name);
    static int nameToMessageClass(const char *name);

    QString docId() const { return m_docId; }
    QString senderUserId() const { return m_senderUserId; }
    QString senderOrganizationUnit() const { return m_senderOrganizationUnit; }
    // The stored id, or else the third part of a sender user id of the form a.b.c.
    QString senderCompanyId() const;
    QString senderSubCompanyId() const { return m_senderSubCompanyId; }
    QString senderSubCompanyName() const { return m_senderSubCompanyName; }
    // The sender and receiver e-mail addresses, the e-mail body and its flags have getters but no
    // public setters, so only the class's own code can fill them.
    QString senderEmail() const { return m_senderEmail; }
    QString receiverCompanyId() const { return m_receiverCompanyId; }
    QString receiverOrganizationUnit() const { return m_receiverOrganizationUnit; }
    QString receiverUserId() const { return m_receiverUserId; }
    QString receiverEmail() const { return m_receiverEmail; }
    QString destinationFolder() const { return m_destinationFolder; }
    QDateTime sentDateTime() const { return m_sentDateTime; }
    QDateTime creationDateTime() const { return m_creationDateTime; }
    QString referenceId() const { return m_referenceId; }
    QString subject() const { return m_subject; }
    // Returns the stored text unchanged, even when it matches no enumerator; getMessageType gives
    // the numeric view of the same field.
    QString messageType() const { return m_messageType; }
    QString documentType() const { return m_documentType; }
    QString formId() const { return m_formId; }
    QString schemaId() const { return m_schemaId; }
    QString mimeType() const { return m_mimeType; }
    QString source() const { return m_source; }
    QString protocol() const { return m_protocol; }
    QString protocolName() const { return m_protocolName; }
    QString protocolAddress() const { return m_protocolAddress; }
    QByteArray emailBody() const { return m_emailBody; }
    int emailFlags() const { return m_emailFlags; }
    QByteArray document() const { return m_document; }
    QDateTime transactionTimestamp() const { return m_transactionTimestamp; }
    QString transactionId() const { return m_transactionId; }
    QString transactionBroker() const { return m_transactionBroker; }
    QString responseStatus() const { return m_responseStatus; }
    QString messageClass() const { return m_messageClass; }
    QString envelopeVersion() const { return m_envelopeVersion; }
    QString messageSubType() const { return m_messageSubType; }

    // An envelope's id is whatever is stored here. createDocumentId is static and only returns a
    // new id, so the caller has to pass it on to this setter.
    void setDocId(const QString &value) { m_docId = value; }
    void setSenderUserId(const QString &value) { m_senderUserId = value; }
    void setSenderOrganizationUnit(const QString &value) { m_senderOrganizationUnit = value; }
    // Leaving this empty makes senderCompanyId fall back on the user id: with "u1.sales.acme" as
    // sender user id, it returns "acme".
    void setSenderCompanyId(const QString &value) { m_senderCompanyId = value; }
    void setSenderSubCompanyId(const QString &value) { m_senderSubCompanyId = value; }
    void setSenderSubCompanyName(const QString &value) { m_senderSubCompanyName = value; }
    void setReceiverCompanyId(const QString &value) { m_receiverCompanyId = value; }
    void setReceiverOrganizationUnit(const QString &value) { m_receiverOrganizationUnit = value; }
    void setReceiverUserId(const QString &value) { m_receiverUserId = value; }
    void setDestinationFolder(const QString &value) { m_destinationFolder = value; }
    void setSentDateTime(const QDateTime &value) { m_sentDateTime = value; }
    void setCreationDateTime(const QDateTime &value) { m_creationDateTime = value; }
    void setReferenceId(const QString &value) { m_referenceId = value; }
    void setSubject(const QString &value) { m_subject = value; }
    void setSignerName(const QString &value) { m_signerName = value; }
    // Stores the text without any check, so a misspelt name is kept as it is. The enum overload
    // below avoids that risk.
    void setMessageType(const QString &value) { m_messageType = value; }
    void setMessageType(QUVMessageType value);
    void setDocumentType(const QString &value) { m_documentType = value; }
    // Takes a plain int, unlike the enum overloads around it. An enumerator converts to it
    // implicitly, so passing CONTRACT arrives as 7, while a plain int given to
    // setMessageType(QUVMessageType) does not compile without a cast.
    void setDocumentType(int value);
    void setFormId(const QString &value) { m_formId = value; }
    void setSchemaId(const QString &value) { m_schemaId = value; }
    void setMimeType(const QString &value) { m_mimeType = value; }
    void setSource(const QString &value) { m_source = value; }
    void setProtocol(const QString &value) { m_protocol = value; }
    void setProtocolName(const QString &value) { m_protocolName = value; }
    void setProtocolAddress(const QString &value) { m_protocolAddress = value; }
    void setDocument(const QByteArray &value) { m_document = value; }
    // The stylesheet's XML text and the id its processing instruction points to.
    void setTransformation(const QString &stylesheet, const QString &stylesheetId);
    void setTransactionTimestamp(const QDateTime &value) { m_transactionTimestamp = value; }
    void setTransactionId(const QString &value) { m_transactionId = value; }
    void setTransactionBroker(const QString &value) { m_transactionBroker = value; }
    void setResponseStatus(const QString &value) { m_responseStatus = value; }
    void setResponseStatus(QUVResponseStatus value);
    void setMessageClass(const QString &value) { m_messageClass = value; }
    void setMessageClass(QUVMessageClass value);
    void setEnvelopeVersion(const QString &value) { m_envelopeVersion = value; }
    void setMessageSubType(const QString &value) { m_messageSubType = value; }
    void setMessageSubType(QUVMessageSubType value);

    // These return int, so a value can be compared directly with the enumerators, for example
    // getMessageType() == ENVELOPE.
    int getMessageType() const;
    int getMessageSubType() const;
    int getResponseStatus() const;
    int getMessageClass() const;
    int getDocumentType() const;

    void addAttachment(const QUVAttachment &attachment);
    // Valid indexes for getAttachment run from 0 to this count minus 1. Because getAttachment
    // returns a copy, changing the result leaves the envelope's own attachment as it was.
    int countAttachments();
    // A copy of the attachment at index; outside the list a default attachment with a warning.
    QUVAttachment getAttachment(int index);

    void addEnvelopeToPackage(const QByteArray &envelope, const QString &id, const QString &docType);
    // Unlike the plain variant, this one can report failure, because it depends on encrypting for
    // the given certificate. Check the result before serializing, or the package may lack a
    // document the caller believes is in it.
    bool addCipheredEnvelopeToPackage(const QByteArray &envelope, const QString &id, const QString &docType,
                                      const Certificate &cert);
    int countEnvelopesInPackage();
    // With begin and end, a range-based for over an envelope visits its packaged documents, not
    // its attachments. On a non-const envelope these overloads are chosen: they allow entries to
    // be edited in place and detach the list if its data is shared. Adding to the package during
    // such a loop can invalidate the iterators.
    QList<QUVPackagedEnvelope>::iterator begin() { return m_package.begin(); }
    QList<QUVPackagedEnvelope>::iterator end() { return m_package.end(); }
    // A const envelope offers its packaged documents only through these two, since the counting
    // and listing methods are not const.
    QList<QUVPackagedEnvelope>::const_iterator begin() const { return m_package.begin(); }
    QList<QUVPackagedEnvelope>::const_iterator end() const { return m_package.end(); }
    QStringList envelopesInPackage();
    bool ciphered();

    // The outer envelopes belong to the inner one, so a caller must not delete a pointer obtained
    // here and must keep the inner envelope alive while using it.
    QUVEnvelopeData *parentEnvelope();
    QUVEnvelopeData *topEnvelope();

private:
    QString m_docId;
    QString m_senderUserId;
    QString m_senderOrganizationUnit;
    QString m_senderCompanyId;
    QString m_senderSubCompanyId;
    QString m_senderSubCompanyName;
    QString m_senderEmail;
    QString m_receiverCompanyId;
    QString m_receiverOrganizationUnit;
    QString m_receiverUserId;
    QString m_receiverEmail;
    QString m_destinationFolder;
    // A default QDateTime is invalid, so isValid() tells a date that was never set from a real
    // one.
    QDateTime m_sentDateTime;
    QDateTime m_creationDateTime;
    QString m_referenceId;
    QString m_subject;
    QString m_signerName;
    QString m_messageType;
    QString m_documentType;
    QString m_formId;
    QString m_schemaId;
    QString m_mimeType;
    QString m_source;
    QString m_protocol;
    QString m_protocolName;
    QString m_protocolAddress;
    QByteArray m_emailBody;
    // The initial value matters because a plain int member would otherwise hold garbage after
    // either constructor.
    int m_emailFlags = 0;
    QByteArray m_document;
    // Text and id are set together by setTransformation, because the processing instruction finds
    // the stylesheet by this id; changing one alone would break the link.
    QString m_stylesheet;
    QString m_stylesheetId;
    QList<QUVPackagedEnvelope> m_package;
    // The ids are a separate list beside m_package, so editing an entry through begin() does not
    // change the text held here.
    QStringList m_packageIds;
    // One flag covers the whole envelope; it does not say which packaged document is encrypted.
    bool m_ciphered = false;
    QList<QUVAttachment> m_attachments;
    QDateTime m_transactionTimestamp;
    QString m_transactionId;
    QString m_transactionBroker;
    QString m_responseStatus;
    QString m_messageClass;
    QString m_envelopeVersion;
    QString m_messageSubType;
    // Owned, and null for an envelope that was not unwrapped from another. Starting at null lets
    // the destructor and parentEnvelope work on an envelope that has no outer one.
    QUVEnvelopeData *m_parent = nullptr;

    void readAttributes(const QDomElement &root);
    // QXmlStreamWriter accepts attributes only directly after a start element, so this must run
    // after the element is opened and before any text or child is written.
    void writeHeaderAttributes(QXmlStreamWriter &writer) const;
    // The "Documents" and "Attachments" elements of an envelope being read.
    void readPackage(const QDomElement &element);
    void readAttachments(const QDomElement &element);
};

#endif
