#ifndef CDOCUMENTACTION_H
#define CDOCUMENTACTION_H

#include "cdocumentactiondetails.h"
#include "cobjectlight.h"

#include <QDateTime>
#include <QList>
#include <QMap>
#include <QPair>
#include <QSharedDataPointer>

class PlainXmlReader;

class QObject;
class CDocumentActionData;

// One event in the audit trail of a document: a row of quv_audit_log with its details, plus
// fields that live only in memory while notifications about the action are prepared.
class CDocumentAction : public CObjectLight
{
public:
    CDocumentAction();
    explicit CDocumentAction(int type);
    CDocumentAction(const QString &docId, const QDateTime &actionTime, int type, const QString &userId);
    // Copies share the data and keep the row state, so a trail read from storage stays
    // unchanged when its list is copied.
    CDocumentAction(const CDocumentAction &other);
    CDocumentAction &operator=(const CDocumentAction &other);
    ~CDocumentAction() override;

    QString tableName() const override;
    QStringList properties() const override;
    QVariantMap toMap() const override;
    bool setProperty(const char *name, const QVariant &value) override;
    QVariant property(const char *name) const override;

    int type() const;
    void setType(int type);
    QString id() const;
    void setId(const QString &id);
    QString docId() const;
    void setDocId(const QString &docId);
    QString packageId() const;
    void setPackageId(const QString &packageId);
    QDateTime actionTime() const;
    void setActionTime(const QDateTime &actionTime);
    QString userId() const;
    void setUserId(const QString &userId);
    QString userName() const;
    void setUserName(const QString &userName);
    // At most 255 characters are kept.
    QString data() const;
    void setData(const QString &data);
    QString authorizerUserId() const;
    void setAuthorizerUserId(const QString &userId);
    QString authorizerUserName() const;
    void setAuthorizerUserName(const QString &userName);
    QString sourceId() const;
    void setSourceId(const QString &sourceId);
    QString sourceName() const;
    void setSourceName(const QString &sourceName);
    QString shardId() const;
    void setShardId(const QString &shardId);

    QVariantMap docData() const;
    void setDocData(const QVariantMap &docData);
    QStringList notifyUsers() const;
    void setNotifyUsers(const QStringList &users);
    QVariantMap notifyUsersMap() const;
    void setNotifyUsers(const QVariantMap &users);
    bool forceNotifyAllUsers() const;
    void setForceNotifyAllUsers(bool force);
    bool skipNotifyAccessUsers() const;
    void setSkipNotifyAccessUsers(bool skip);
    QVariantMap subActionNotifyUsers(int key) const;
    void setSubActionNotifyUsers(int key, const QVariantMap &users);
    QVariant userData() const;
    void setUserData(const QVariant &userData);
    bool allowMuteWorkplaces() const;
    void setAllowMuteWorkplaces(bool allow);
    // Not owned; null once the object is gone.
    QObject *doc() const;
    void setDoc(QObject *doc);
    bool stealth() const;
    void setStealth(bool stealth);

    CDocumentActionDetails details() const;
    void setDetails(const CDocumentActionDetails &details);
    void addDetail(const CDocumentActionDetail &detail);
    void addDetails(const CDocumentActionDetails &details);
    int detailsCount() const;
    // An empty detail for an index outside the list.
    CDocumentActionDetail detail(int index) const;
    // The index must lie inside the list.
    const CDocumentActionDetail &detailRef(int index) const;
    CDocumentActionDetail &detailRef(int index);

    // 32 lower-case hexadecimal digits of a random UUID; the arguments do not enter the value.
    static QString generateId(int hint = 0);
    static QString generateDetailId(const CDocumentActionDetail &detail, const QString &hint);

    // The translated name of the type; empty outside 1 to 67.
    static QString typeString(int type);
    // (caption, type) of every named type, in the collation order of the captions.
    static QList<QPair<QString, int>> allActions();

    QString toString() const;
    static CDocumentAction fromString(const QString &text);

    static void save(QDomDocument &doc, QDomElement &element, const QVariant &value);
    static QVariant load(const QDomElement &element);
    static void saveStream(QXmlStreamWriter &writer, const QVariant &value);
    static QVariant loadStream(QXmlStreamReader &reader);
    static QVariant loadPlain(PlainXmlReader &reader);

    // Equal only when both share one data object.
    bool operator==(const CDocumentAction &other) const { return d == other.d; }
    bool operator!=(const CDocumentAction &other) const { return d != other.d; }
    friend uint qHash(const CDocumentAction &action, uint seed);

    static constexpr int MaxDataLength = 255;
    static constexpr int TypeCount = 67;

private:
    static void registerOnce();

    QSharedDataPointer<CDocumentActionData> d;
};

uint qHash(const CDocumentAction &action, uint seed = 0);

Q_DECLARE_METATYPE(CDocumentAction)

#endif
