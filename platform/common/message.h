#ifndef QUV_MESSAGE_H
#define QUV_MESSAGE_H

#include "mailaddress.h"

#include <QByteArray>
#include <QList>
#include <QMetaType>
#include <QSharedDataPointer>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>

class QObject;
class MessageData;

// One mail: addresses, subject, body (plain text, or HTML when it holds markup), attachments,
// and the bookkeeping of whoever sends it (id, account, priority, user data, receiver user id,
// delivery status notification flags). An implicitly shared value; the parent argument of the
// constructors is accepted for the callers' convenience and not kept.
//
// Three outside forms:
// - toMap/fromMap: the message map that messaging plug-ins receive;
// - toByteArray/the QByteArray constructor, serializeToFile/readFromFile: one XML document
//   that keeps every field, user data included (see docs/architecture.md, "Mail messages");
// - toMime: the Internet message that goes over SMTP.
class Message
{
public:
    struct Attachment
    {
        QString name;
        QString contentType;   // "type/subtype"; anything else is sent as application/octet-stream
        QByteArray data;
        // Set only through addAttachmentFile: read when the mail is built or written out. Outside
        // forms (maps, bytes, files) carry the data itself, never a path.
        QString filePath;
    };

    explicit Message(QObject *parent = nullptr);
    // The byte form of toByteArray; bytes that do not parse give an empty message (see
    // fromByteArray for the reason).
    explicit Message(const QByteArray &bytes, QObject *parent = nullptr);
    // `from` and `to` are address texts (several receivers separated by commas); the files of
    // `attachmentFiles` are attached under their file names.
    Message(const QString &from, const QString &to, const QString &subject, const QString &body,
            const QStringList &attachmentFiles, const QString &account, QObject *parent = nullptr);
    Message(const Message &other);
    Message &operator=(const Message &other);
    ~Message();

    void setId(const QString &id);
    // The sender: an address, or an address text; with `parse` true the text may carry a display
    // name ("Name <a@b>"), with false it is the bare address.
    void setFrom(const MailAddress &from);
    void setFrom(const QString &from, bool parse);
    // One receiver by address and display name, or an address list text (with `parse` true,
    // display names allowed; with false, bare addresses separated by commas).
    void setTo(const QString &address, const QString &name);
    // Without it a literal name would pick the flag form (pointer to bool beats QString).
    void setTo(const QString &address, const char *name) { setTo(address, QString::fromUtf8(name)); }
    void setTo(const QString &to, bool parse);
    void setTo(const QList<MailAddress> &to);
    void setCc(const QString &cc);
    void setCc(const QList<MailAddress> &cc);
    void setBcc(const QString &bcc);
    void setBcc(const QList<MailAddress> &bcc);
    void setSubject(const QString &subject);
    void setBody(const QString &body);
    void setPriority(int priority);
    void setAccount(const QString &account);
    void setUserData(const QVariant &userData);
    void setReceiverUserId(const QString &userId);
    void setDsn(int dsn);
    void addAttachment(const QString &name, const QByteArray &data, const QString &contentType = QString());
    bool addAttachmentFile(const QString &path, const QString &contentType = QString());
    void clearAttachments();

    QString id() const;
    // Address texts in the form setFrom/setTo with `parse` true read back.
    QString from() const;
    QString to() const;
    QString cc() const;
    QString bcc() const;
    MailAddress fromAddress() const;
    QList<MailAddress> toAddresses() const;
    QList<MailAddress> ccAddresses() const;
    QList<MailAddress> bccAddresses() const;
    QString subject() const;
    QString body() const;
    // True when the body holds markup and goes out as text/html.
    bool isHtml() const;
    int priority() const;
    QString account() const;
    QVariant userData() const;
    QString receiverUserId() const;
    int dsn() const;
    QList<Attachment> attachments() const;

    // Map keys: "id", "from", "to", "cc", "bcc", "subject", "body", "priority", "account",
    // "userData", "receiverUserId", "dsn", "attachments" (a list of maps with "name",
    // "contentType" and "data" bytes); only the fields that are set appear. fromMap replaces
    // the whole message with what the map holds; "to", "cc" and "bcc" may be texts or lists of
    // texts, and attachment data may also come as Base64 text under "base64".
    QVariantMap toMap() const;
    void fromMap(const QVariantMap &map);

    // The XML document. An attachment file that cannot be read fails it (empty bytes, error set).
    QByteArray toByteArray(QString *error = nullptr) const;
    // Replaces the message with the document's content; false (message unchanged) when the bytes
    // are no such document.
    bool fromByteArray(const QByteArray &bytes, QString *error = nullptr);
    bool serializeToFile(const QString &path, QString &error) const;
    bool readFromFile(const QString &path);

    // Every receiver (to, cc, bcc) once, in that order, compared without case.
    QList<MailAddress> recipients() const;
    // The Internet message (CRLF lines, MIME, UTF-8 in encoded words and Base64 parts). Bcc is
    // not among the headers. Empty with the error text when the message cannot be sent: no or
    // an invalid sender, no receiver, an invalid receiver, an attachment file that cannot be read.
    QByteArray toMime(QString *error = nullptr) const;

private:
    QSharedDataPointer<MessageData> d;
};

Q_DECLARE_METATYPE(Message)

#endif
