#ifndef QUV_DATABASEDETAIL_H
#define QUV_DATABASEDETAIL_H

#include <QString>

// What the layer knows of one kind of database: the Qt SQL driver name, the internal type name
// (also the scheme of its connection URLs) and the default port.
class DatabaseDetail
{
public:
    DatabaseDetail(const QString &name, const QString &internal, int defaultPort);

    QString name() const { return m_name; }
    QString internal() const { return m_internal; }
    int defaultPort() const { return m_defaultPort; }

    // By Qt SQL driver name ("QSQLITE"); null when the layer has no such kind.
    static const DatabaseDetail *findDatabaseByName(const QString &qtDriverName);
    // By internal type name ("sqlite"), without regard to case; null when unknown.
    static const DatabaseDetail *findDatabaseByInternal(const QString &type);
    // True for the type name of the SQL proxy.
    static bool isQUVFirewall(const QString &type);

private:
    QString m_name;
    QString m_internal;
    int m_defaultPort;
};

#endif
