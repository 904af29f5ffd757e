/*
 * Declares a notification value whose data block hangs on one QSharedDataPointer. Row code reaches
 * the fields by name through properties, property and setProperty, while other callers use the
 * typed getters and setters. The static save and load functions carry the value in and out of XML,
 * wrapped in a QVariant.
 */
#ifndef CNOTIFICATION_H
#define CNOTIFICATION_H

#include "cobjectlight.h"
#include "localizedstring.h"

#include <QDateTime>
#include <QSharedDataPointer>
#include <QStringList>
#include <QVariantMap>

class QDomDocument;
class QDomElement;
class PlainXmlReader;
class QXmlStreamReader;
class QXmlStreamWriter;
class CNotificationData;

// One message about one document for one or more users: a row of quv_notifications, and an XML
// value that carries what the messenger needs to mail it.
class CNotification : public CObjectLight
{
public:
    CNotification();
    CNotification(const CNotification &other);
    CNotification &operator=(const CNotification &other);
    // The destructor, copy constructor and assignment must be defined where CNotificationData is
    // complete, because QSharedDataPointer needs the full type to count and delete the block.
    ~CNotification() override;

    QString tableName() const override;
    // The seven columns of the table, so that the row store can write a whole row.
    QStringList properties() const override;
    bool setProperty(const char *name, const QVariant &value) override;
    QVariant property(const char *name) const override;

    QString id() const;
    void setId(const QString &id);
    QString docId() const;
    void setDocId(const QString &docId);
    QString userId() const;
    void setUserId(const QString &userId);
    QDateTime notificationTime() const;
    void setNotificationTime(const QDateTime &time);
    QString docType() const;
    void setDocType(const QString &docType);
    QByteArray message() const;
    void setMessage(const QByteArray &message);
    int notificationType() const;
    void setNotificationType(int type);
    int archived() const;
    void setArchived(int archived);
    QStringList messageAccounts() const;
    void setMessageAccounts(const QStringList &accounts);
    QString messageSubject() const;
    void setMessageSubject(const QString &subject);
    void setMessageSubject(const LocalizedString &subject);
    QVariantList messageSubjectTranslations() const;
    void setMessageSubjectTranslations(const QVariantList &translations);
    LocalizedString messageSubjectLoc() const;
    QString messageBody() const;
    void setMessageBody(const QString &body);
    void setMessageBody(const LocalizedString &body);
    QVariantList messageBodyTranslations() const;
    void setMessageBodyTranslations(const QVariantList &translations);
    LocalizedString messageBodyLoc() const;
    QStringList receivers() const;
    void setReceivers(const QStringList &receivers);
    QVariantMap docData() const;
    void setDocData(const QVariantMap &data);

    // Equal only when both share one data block.
    bool operator==(const CNotification &other) const { return d == other.d; }
    // Two notifications with equal field values but separate blocks therefore count as different.
    bool operator!=(const CNotification &other) const { return d != other.d; }
    // constData does not detach, so asking for the address leaves a shared block shared.
    const void *dataAddress() const { return d.constData(); }

    // RecordXml::registerType takes the addresses of five static functions with these names, so a
    // record registered through it must keep them all.
    static void save(QDomDocument &doc, QDomElement &element, const QVariant &value);
    static QVariant load(const QDomElement &element);
    static void saveStream(QXmlStreamWriter &writer, const QVariant &value);
    static QVariant loadStream(QXmlStreamReader &reader);
    static QVariant loadPlain(PlainXmlReader &reader);

private:
    static void registerOnce();

    QSharedDataPointer<CNotificationData> d;
};

// QHash and QSet need equal keys to hash alike, so two notifications sharing a block must give the
// same result for one seed.
uint qHash(const CNotification &notification, uint seed = 0);

// RecordXml::writeItems and readItems put items into a QVariant and take them out again, which
// does not compile without this declaration.
Q_DECLARE_METATYPE(CNotification)

#endif
