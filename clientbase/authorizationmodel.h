#ifndef QUV_AUTHORIZATIONMODEL_H
#define QUV_AUTHORIZATIONMODEL_H

#include "cunitnode.h"
#include "cuserex.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QSqlDatabase>
#include <QStringList>

class CCertificateEntry;
class QSqlQuery;

// The users and companies that a logged-in application may act for, with the organisation tree
// and the document types. The system user exists from the start, so that unattended runs have
// someone to act as before any user is read.
class AuthorizationModel : public QObject
{
    Q_OBJECT
public:
    // Id and name of the system user.
    static QString systemUserId();
    static QString systemUserName();

    explicit AuthorizationModel(QObject *parent = nullptr);
    ~AuthorizationModel() override;

    CUserEx *systemUser() const;
    // The user of that id (case-sensitive), null when unknown.
    CUserEx *findUserById(const QString &id) const;
    // Takes a user in; a user of the same id is replaced.
    void addUser(const CUserEx &user);
    // Workplace ids of a known user.
    QSet<QString> workplaceIds(const QString &userId) const;
    void setWorkplaceIds(const QString &userId, const QSet<QString> &ids);
    // Company ids in the order they were given (or of the tree's companies, by id).
    QStringList companies() const;
    void setCompanies(const QStringList &companies);
    QStringList docTypeBuffer() const;
    void setDocTypeBuffer(const QStringList &docTypes);

    // Organisation tree. Nodes are owned by the model; a node whose parent is unknown is a child
    // of the root.
    CUnitNode *root() const { return m_root; }
    CUnitNode *addNode(const QString &id, const QString &parentId, const QString &groupId, int unitType,
                       bool headquarters = false, const CPermissions &permissions = CPermissions());
    CUnitNode *findNode(const QString &id) const { return m_nodes.value(id); }
    CUnitNode *findWorkplaceById(const QString &id) const { return m_nodes.value(id); }
    // Group ids of every node below the node (not its own).
    QSet<QString> allChildrenGroupIds(const CUnitNode *node) const;
    QSet<QString> orgGroupsForNodesSet(const QSet<QString> &nodeIds) const;

    // The certificate-store row of that certificate hash (owned by the model), null when the
    // store has none; the entry completed with its certificate bytes, null when it has none.
    CCertificateEntry *certificate(const QString &hash) const;
    CCertificateEntry *certificate(CCertificateEntry *entry) const;

    // The database reset reads the model from; without one reset only clears.
    void setDatabase(const QSqlDatabase &db) { m_db = db; }
    // Back to the state after construction, then read from the database when there is one.
    void reset();

private:
    bool load();
    // The parts of the model, each from its table; false when the table cannot be read.
    bool loadUnits(QSqlQuery &q);
    bool loadUsers(QSqlQuery &q);
    bool loadWorkplaces(QSqlQuery &q);
    bool loadDocumentTypes(QSqlQuery &q);
    void clear();

    CUserEx *m_systemUser;
    QList<CUserEx *> m_users;
    QHash<QString, QSet<QString>> m_workplaces;
    QStringList m_companies;
    QStringList m_docTypes;
    CUnitNode *m_root;
    QHash<QString, CUnitNode *> m_nodes;
    mutable QHash<QString, CCertificateEntry *> m_certificates;
    QSqlDatabase m_db;
};

#endif
