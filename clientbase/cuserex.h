#ifndef QUV_CUSEREX_H
#define QUV_CUSEREX_H

#include <QString>

// A user as the client base knows it: id, display name and whether it is the system user that
// runs unattended jobs.
class CUserEx
{
public:
    CUserEx() = default;
    CUserEx(const QString &id, const QString &name, bool system = false)
        : m_id(id), m_name(name), m_system(system) {}

    QString id() const { return m_id; }
    QString name() const { return m_name; }
    bool isSystemUser() const { return m_system; }

private:
    QString m_id;
    QString m_name;
    bool m_system = false;
};

#endif
