/*
 * Collects in one object what is known about a user: identity, certificates, permissions and
 * organisational assignments. The add and join methods only enlarge what is there, so several
 * sources can contribute in any order, while the set methods replace the earlier value. The
 * getters return copies, and changing such a copy leaves the user as it was. Nothing here removes
 * an assignment or a permission, so gathering the rights afresh needs a new object.
 */
#ifndef QUV_CUSEREX_H
#define QUV_CUSEREX_H

#include "certificate.h"
#include "cpermissions.h"

#include <QHash>
#include <QList>
#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>

// A user as the client base knows it: id, display name, company, whether it is the system user
// that runs unattended jobs, and what the login gathers: certificates, permissions, the
// organisational assignments and the users it stands in for.
class CUserEx
{
public:
    CUserEx() = default;
    CUserEx(const QString &id, const QString &name, bool system = false)
        : m_id(id), m_name(name), m_system(system) {}

    QString id() const { return m_id; }
    void setId(const QString &id) { m_id = id; }
    QString name() const { return m_name; }
    void setName(const QString &name) { m_name = name; }
    // Fixed by the constructor, as there is no setter; filling the user through
    // CSession::getUserEx() leaves it as it was.
    bool isSystemUser() const { return m_system; }
    QString companyId() const { return m_companyId; }
    void setCompanyId(const QString &id) { m_companyId = id; }
    // The address-book entry of the company, empty when the buffer has none.
    QVariantMap company() const { return m_company; }
    void setCompany(const QVariantMap &company) { m_company = company; }

    // The login certificate, and the certificates by company.
    Certificate cert() const { return m_cert; }
    void setCert(const Certificate &cert) { m_cert = cert; }
    // A company without an entry yields a default-constructed Certificate; the login certificate
    // is not used in its place.
    Certificate cert(const QString &companyId) const { return m_companyCerts.value(companyId); }
    // A second certificate for the same company replaces the first.
    void setCert(const QString &companyId, const Certificate &cert) { m_companyCerts.insert(companyId, cert); }
    // Hashes of the certificates recorded for the user, with the company of each.
    QList<QPair<QString, QString>> userCertificates() const { return m_userCertificates; }
    void setUserCertificates(const QList<QPair<QString, QString>> &hashAndCompany) { m_userCertificates = hashAndCompany; }

    CPermissions permissions() const { return m_permissions; }
    // Three separate stores: the user's own permissions, those by user id and those by company id.
    // Joining into one does not show in the others, so a caller has to ask the store it means.
    void joinPermissions(const CPermissions &p) { m_permissions.join(p); }
    // The first join for an id creates an empty entry, and later ones add to it: codes {2} and
    // then {3} for the same document type give {2, 3}.
    void joinPermissions(const CPermissions &p, const QString &userId) { m_userPermissions[userId].join(p); }
    void joinPermissionsCompany(const CPermissions &p, const QString &companyId) { m_companyPermissions[companyId].join(p); }
    // An unknown id yields empty permissions, so hasPermission() on the result is false, and the
    // lookup adds no entry.
    CPermissions permissionsOfUser(const QString &userId) const { return m_userPermissions.value(userId); }
    CPermissions permissionsOfCompany(const QString &companyId) const { return m_companyPermissions.value(companyId); }

    // The assignments are sets, so an id that arrives from several sources is kept once.
    void addWorkplaces(const QSet<QString> &ids) { m_workplaces.unite(ids); }
    void addWorkplacesGroups(const QSet<QString> &ids) { m_workplacesGroups.unite(ids); }
    void addDivisions(const QSet<QString> &ids) { m_divisions.unite(ids); }
    void addDivisionsGroups(const QSet<QString> &ids) { m_divisionsGroups.unite(ids); }
    void addOrganizationUnits(const QSet<QString> &ids, bool headquarters)
    {
        m_units.unite(ids);
        // Once one call has passed true the flag stays set; a later call with false for other
        // units does not clear it.
        m_headquarters = m_headquarters || headquarters;
    }
    void addOrganizationUnitsGroups(const QSet<QString> &ids) { m_unitsGroups.unite(ids); }
    void addCompanies(const QSet<QString> &ids) { m_companies.unite(ids); }
    void addCompaniesGroups(const QSet<QString> &ids) { m_companiesGroups.unite(ids); }
    void addSupervisorGroups(const QSet<QString> &ids) { m_supervisorGroups.unite(ids); }
    QSet<QString> workplaces() const { return m_workplaces; }
    QSet<QString> workplacesGroups() const { return m_workplacesGroups; }
    QSet<QString> divisions() const { return m_divisions; }
    QSet<QString> divisionsGroups() const { return m_divisionsGroups; }
    QSet<QString> organizationUnits() const { return m_units; }
    QSet<QString> organizationUnitsGroups() const { return m_unitsGroups; }
    bool isHeadquarters() const { return m_headquarters; }
    QSet<QString> companies() const { return m_companies; }
    QSet<QString> companiesGroups() const { return m_companiesGroups; }
    QSet<QString> supervisorGroups() const { return m_supervisorGroups; }
    // The user's own company and those of its assignments.
    QSet<QString> companiesSet() const
    {
        // Works on a copy, so the user's own company does not get into companies(). Assignments
        // {A, B} with own company C give {A, B, C}; with own company A the result stays {A, B}.
        QSet<QString> all = m_companies;
        // Skips an unset company, which would otherwise put an empty id into the set.
        if (!m_companyId.isEmpty())
            all.insert(m_companyId);
        return all;
    }

    QMap<QString, QStringList> replacingUsers() const { return m_replacingUsers; }
    // Replaces the whole map instead of merging. The shape, role to user ids, is the one
    // CSession::getReplacingUsers() fills.
    void setReplacingUsers(const QMap<QString, QStringList> &users) { m_replacingUsers = users; }

    // The logged-in user of the process; null before a login.
    static CUserEx *currentUser();
    // Stores the bare pointer and does not delete the previous user. The object must outlive its
    // use as current user, so set null or another user before destroying it.
    static void setCurrentUser(CUserEx *user);

private:
    QString m_id;
    QString m_name;
    bool m_system = false;
    QString m_companyId;
    QVariantMap m_company;
    Certificate m_cert;
    QHash<QString, Certificate> m_companyCerts;
    QList<QPair<QString, QString>> m_userCertificates;
    CPermissions m_permissions;
    QHash<QString, CPermissions> m_userPermissions;
    QHash<QString, CPermissions> m_companyPermissions;
    QSet<QString> m_workplaces, m_workplacesGroups, m_divisions, m_divisionsGroups, m_units, m_unitsGroups,
        m_companies, m_companiesGroups, m_supervisorGroups;
    // Starts false, so a user without any organisational unit does not count as headquarters.
    bool m_headquarters = false;
    QMap<QString, QStringList> m_replacingUsers;
};

#endif
