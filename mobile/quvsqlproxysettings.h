#ifndef QUVSQLPROXYSETTINGS_H
#define QUVSQLPROXYSETTINGS_H

#include "quvsqlproxyconnection.h"

#include <QMap>
#include <QStringList>
#include <QTime>

// The SQL proxy's settings record: the firewall entries by connection name (names compared
// case-sensitively, kept in text order), traffic logging, the resets and the session limits.
class QUVSqlProxySettings
{
public:
    QUVSqlProxySettings() = default;

    // A copy of the entry under name; an invalid default entry when there is none.
    QUVSqlProxyConnection connection(const QString &name) const;
    QStringList connections() const;
    // Stores a copy under name, replacing what was there; an entry without a name of its own
    // takes the key as its name.
    void addConnection(const QString &name, const QUVSqlProxyConnection &entry);

    bool logTraffic() const { return m_logTraffic; }
    void setLogTraffic(bool on) { m_logTraffic = on; }
    int resetConnectionIdleTime() const { return m_idleSeconds; }
    void setResetConnectionIdleTime(int seconds) { m_idleSeconds = seconds; }
    QTime resetAllConnectionsTime() const { return m_resetAll; }
    void setResetAllConnectionsTime(const QTime &time) { m_resetAll = time; }
    int maxProxySessions() const { return m_maxSessions; }
    void setMaxProxySessions(int count) { m_maxSessions = count; }
    int maxConnectionsPerProxySession() const { return m_maxPerSession; }
    void setMaxConnectionsPerProxySession(int count) { m_maxPerSession = count; }

private:
    QMap<QString, QUVSqlProxyConnection> m_connections;
    bool m_logTraffic = false;
    int m_idleSeconds = 0;
    QTime m_resetAll;
    int m_maxSessions = 0;
    int m_maxPerSession = 0;
};

#endif
