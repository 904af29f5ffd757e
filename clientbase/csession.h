#ifndef QUV_CSESSION_H
#define QUV_CSESSION_H

#include "csessionbase.h"

#include <QMap>
#include <QStringList>

#include <QPair>

class CDocument;
class ContentId;
class CCriteria;
class CObjectLight;
class CUserEx;

// The client's database session: the service session with the row and connection helpers
// that the client programs use.
class CSession : public CSessionBase
{
    Q_OBJECT
public:
    explicit CSession(QObject *parent = nullptr);
    ~CSession() override;

    // Fills the row from the first row of its table meeting the condition (values bound);
    // true when a row was read.
    bool getDatabaseEntry(CObjectLight *entry, const CCriteria &condition);
    // True when the session is connected, after one attempt to reopen a lost connection.
    bool checkConnection();
    // Whether the connection goes through the database proxy.
    bool usesDatabaseProxy() const;
    // Fills the user from its row of quv_users_ex (the id bound); false when there is none.
    bool getUserEx(const QString &userId, CUserEx *user);
    // True while a schema update holds the database: the row "updating" = "1" of ini_name
    // "quvdatabase" in quv_ini_settings.
    bool isLockedForUpdating();
    // The users that userId stands in for (quv_users_replacing), by role; with onlyActive the
    // rows whose role is in `roles` when that is not empty. False when nothing could be read.
    // Responses of the exchange waiting to be handed on, as (document id, value) pairs in the
    // order they were added (quv_automation_responses).
    bool addAutomationResponse(const QString &docId, const QString &value);
    bool getAutomationResponses(QList<QPair<QString, QString>> &responses);
    bool removeAutomationResponses(const QStringList &docIds);
    // The stored document (quv_documents), null when it cannot be read; the caller owns it.
    CDocument *getDocument(const ContentId &id, const QString &secondId, bool lock, bool withContent);
    bool getReplacingUsers(const QString &userId, QMap<QString, QStringList> &users, bool onlyActive,
                           const QStringList &roles);

    // What the installation's users allow the administration commands: 0 no user at all (a
    // fresh installation), 1 users but no administrator (is_da_capo), 2 an administrator
    // exists. At 0 and 1 there is nobody who could log in as administrator.
    int appStatus();

    using CSessionBase::backupDatabase;
    // The client's backups: type 1 to a file named by the administrator, 2 the rotating
    // automatic backup. Both are whole-database backups of the session's engine.
    enum BackupType { NamedBackup = 1, AutomaticBackup = 2 };
    bool backupDatabase(const QString &dir, const QString &fileName, int type, QObject *progress);
};

#endif
