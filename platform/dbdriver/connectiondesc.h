#ifndef QUV_CONNECTIONDESC_H
#define QUV_CONNECTIONDESC_H

#include <QString>

// How one connection is registered with the SQL threads and the map-reduce layer: a kind
// (2 for a shard connection), the connection id under which its URL is registered with
// SqlThread::setDatabaseParameters, and one flag that the registering side gives meaning to
// (the shard sessions set it for connections configured with status 1). The layer keeps the
// flag as given and does not act on it.
class ConnectionDesc
{
public:
    enum Kind {
        DefaultConnection = 0,
        ShardConnection = 2
    };

    ConnectionDesc() = default;
    ConnectionDesc(int kind, const QString &id, bool flag)
        : m_kind(kind), m_id(id), m_flag(flag)
    {
    }

    int kind() const { return m_kind; }
    QString id() const { return m_id; }
    bool flag() const { return m_flag; }

    bool operator==(const ConnectionDesc &other) const
    {
        return m_kind == other.m_kind && m_id == other.m_id && m_flag == other.m_flag;
    }

private:
    int m_kind = DefaultConnection;
    QString m_id;
    bool m_flag = false;
};

#endif
