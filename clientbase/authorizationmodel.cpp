/*
 * Holds the organisation in memory: users, a tree of units, workplaces, companies, document types
 * and certificates. reset() empties the model and fills it again from the database through load(),
 * which runs one loader per table. Certificates are not part of that; they are fetched when first
 * asked for and then kept. The model owns its users, nodes and cached certificates, so pointers to
 * them are good only until the next clear() or reset(). The system user and the root node last as
 * long as the model itself.
 */
#include "authorizationmodel.h"

#include "ccertificateentry.h"
#include "ccriteria.h"
#include "databaseentry.h"
#include "json.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QtDebug>

QString AuthorizationModel::systemUserId() { return QStringLiteral("SYSTEM"); }
QString AuthorizationModel::systemUserName() { return QStringLiteral("system"); }

AuthorizationModel::AuthorizationModel(QObject *parent)
    : QObject(parent), m_systemUser(new CUserEx(systemUserId(), systemUserName(), true)), m_root(new CUnitNode)
{
}

AuthorizationModel::~AuthorizationModel()
{
    // Has to run while m_root still exists, because it empties the root's list of children.
    clear();
    delete m_root;
    delete m_systemUser;
}

CUserEx *AuthorizationModel::systemUser() const { return m_systemUser; }

// The system user is checked first and is not in m_users, so a stored user with the same id would
// not be found here.
CUserEx *AuthorizationModel::findUserById(const QString &id) const
{
    if (id == m_systemUser->id())
        return m_systemUser;
    for (CUserEx *user : m_users) {
        if (user->id() == id)
            return user;
    }
    return nullptr;
}

void AuthorizationModel::addUser(const CUserEx &user)
{
    for (CUserEx *known : qAsConst(m_users)) {
        // Overwritten in place, so pointers that findUserById gave out earlier stay valid and see
        // the new values.
        if (known->id() == user.id()) {
            *known = user;
            return;
        }
    }
    m_users.append(new CUserEx(user));
}

QSet<QString> AuthorizationModel::workplaceIds(const QString &userId) const { return m_workplaces.value(userId); }
void AuthorizationModel::setWorkplaceIds(const QString &userId, const QSet<QString> &ids) { m_workplaces[userId] = ids; }

QStringList AuthorizationModel::companies() const { return m_companies; }
void AuthorizationModel::setCompanies(const QStringList &companies) { m_companies = companies; }
QStringList AuthorizationModel::docTypeBuffer() const { return m_docTypes; }
void AuthorizationModel::setDocTypeBuffer(const QStringList &docTypes) { m_docTypes = docTypes; }

CUnitNode *AuthorizationModel::addNode(const QString &id, const QString &parentId, const QString &groupId, int unitType,
                                       bool headquarters, const CPermissions &permissions)
{
    auto *node = new CUnitNode;
    node->id = id;
    node->groupId = groupId;
    node->unitType = unitType;
    node->headquarters = headquarters;
    node->permissions = permissions;
    // A parent id that is not known puts the node directly below the root.
    node->parent = m_nodes.value(parentId, m_root);
    node->parent->children.append(node);
    delete m_nodes.value(id);
    m_nodes.insert(id, node);
    return node;
}

// Collects the groups of all descendants but not the node's own: for A with child B and grandchild
// C it gives the groups of B and C. A null node gives an empty set.
QSet<QString> AuthorizationModel::allChildrenGroupIds(const CUnitNode *node) const
{
    QSet<QString> groups;
    if (!node)
        return groups;
    for (const CUnitNode *child : node->children) {
        if (!child->groupId.isEmpty())
            groups.insert(child->groupId);
        groups.unite(allChildrenGroupIds(child));
    }
    return groups;
}

// Takes only the nodes named, without their children; unknown ids and nodes without a group are
// left out.
QSet<QString> AuthorizationModel::orgGroupsForNodesSet(const QSet<QString> &nodeIds) const
{
    QSet<QString> groups;
    for (const QString &id : nodeIds) {
        const CUnitNode *node = m_nodes.value(id);
        if (node && !node->groupId.isEmpty())
            groups.insert(node->groupId);
    }
    return groups;
}

CCertificateEntry *AuthorizationModel::certificate(const QString &hash) const
{
    if (hash.isEmpty())
        return nullptr;
    if (CCertificateEntry *known = m_certificates.value(hash))
        return known;
    if (!m_db.isOpen())
        return nullptr;
    auto *entry = new CCertificateEntry;
    if (!DatabaseEntry::findEntry(m_db, entry, CCriteria(QStringLiteral("cert_hash"), CCriteria::Equal, hash))) {
        delete entry;
        return nullptr;
    }
    // Only hits are cached, so a hash that was not found is looked up again the next time. The
    // cache owns the entry from here on.
    m_certificates.insert(hash, entry);
    return entry;
}

// Hands back the caller's own entry if it carries a certificate, otherwise null; nothing is cached
// or taken over.
CCertificateEntry *AuthorizationModel::certificate(CCertificateEntry *entry) const
{
    return entry && !entry->certificate().isEmpty() ? entry : nullptr;
}

void AuthorizationModel::clear()
{
    qDeleteAll(m_users);
    m_users.clear();
    m_workplaces.clear();
    m_companies.clear();
    m_docTypes.clear();
    qDeleteAll(m_nodes);
    m_nodes.clear();
    // The children were just deleted through m_nodes, so the root must drop its pointers to them.
    m_root->children.clear();
    qDeleteAll(m_certificates);
    m_certificates.clear();
}

// Without an open database the model is left empty.
void AuthorizationModel::reset()
{
    qDebug() << "AuthorizationModel::reset";
    clear();
    if (m_db.isOpen() && !load())
        qWarning() << "AuthorizationModel::reset: the organisation could not be read in full";
}

bool AuthorizationModel::load()
{
    QSqlQuery q(m_db);
    q.setForwardOnly(true);
    // Each part is read even when one before it failed: what can be read is there.
    bool ok = loadUnits(q);
    // The loader stands to the left of && so that it runs even when ok is already false.
    ok = loadUsers(q) && ok;
    ok = loadWorkplaces(q) && ok;
    ok = loadDocumentTypes(q) && ok;
    return ok;
}

bool AuthorizationModel::loadUnits(QSqlQuery &q)
{
    // Parents come before their children when the tree is read by depth; a row whose parent
    // is read later is hung below it once all rows are in.
    if (!q.exec(QStringLiteral("SELECT id, parent_id, group_id, unit_type, headquarters, permissions FROM quv_org_units ORDER BY id")))
        return false;
    QList<QPair<CUnitNode *, QString>> parents;
    while (q.next()) {
        const CPermissions permissions = CPermissions::fromMap(JSon::read(q.value(5).toString().toUtf8()).toMap());
        // Every node starts below the root, since its parent may not have been read yet. If A
        // names B as parent and comes first, A waits below the root and is moved to B in the loop
        // that follows.
        CUnitNode *node = addNode(q.value(0).toString(), QString(), q.value(2).toString(), q.value(3).toInt(),
                                  q.value(4).toInt() != 0, permissions);
        parents.append({node, q.value(1).toString()});
    }
    for (const auto &p : qAsConst(parents)) {
        CUnitNode *parent = m_nodes.value(p.second);
        // A unit with an unknown parent, or with itself as parent, stays below the root.
        if (!parent || parent == p.first)
            continue;
        m_root->children.removeOne(p.first);
        p.first->parent = parent;
        parent->children.append(p.first);
    }
    QStringList companies;
    for (CUnitNode *node : qAsConst(m_nodes))
        if (node->unitType == CUnitNode::Company)
            companies << node->id;
    companies.sort();
    m_companies = companies;
    return true;
}

bool AuthorizationModel::loadUsers(QSqlQuery &q)
{
    if (!q.exec(QStringLiteral("SELECT user_id, user_name, company_id, cert_hash FROM quv_users_ex ORDER BY user_id")))
        return false;
    // A user has one row per certificate, and the rows are merged by id: u1 with h1 and u1 with h2
    // become one user with two certificates. Name and company come from the first row, while each
    // certificate is paired with the company of its own row.
    QHash<QString, CUserEx> users;
    // The hash has no order of its own, so this list keeps that of the query.
    QStringList order;
    while (q.next()) {
        const QString id = q.value(0).toString();
        if (!users.contains(id)) {
            order << id;
            CUserEx user(id, q.value(1).toString());
            user.setCompanyId(q.value(2).toString());
            users.insert(id, user);
        }
        CUserEx &user = users[id];
        auto certs = user.userCertificates();
        // A row without a hash still creates the user, just with no certificate added.
        if (!q.value(3).toString().isEmpty())
            certs.append({q.value(3).toString(), q.value(2).toString()});
        user.setUserCertificates(certs);
    }
    for (const QString &id : qAsConst(order))
        addUser(users.value(id));
    return true;
}

bool AuthorizationModel::loadWorkplaces(QSqlQuery &q)
{
    if (!q.exec(QStringLiteral("SELECT user_id, workplace_id FROM quv_org_workplaces")))
        return false;
    while (q.next())
        m_workplaces[q.value(0).toString()].insert(q.value(1).toString());
    return true;
}

bool AuthorizationModel::loadDocumentTypes(QSqlQuery &q)
{
    if (!q.exec(QStringLiteral("SELECT id FROM quv_document_types ORDER BY id")))
        return false;
    // Appends to what is there, so the list has to be empty beforehand; reset() sees to that by
    // calling clear() before load().
    while (q.next())
        m_docTypes << q.value(0).toString();
    return true;
}
