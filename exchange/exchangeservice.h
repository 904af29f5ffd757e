#ifndef QUV_EXCHANGESERVICE_H
#define QUV_EXCHANGESERVICE_H

#include "quvservicebase.h"

#include <QList>
#include <QStringList>

class ExchangeTester;
class HttpProxyServer;
class MultiSocketProxyServer;
class SocketProxyServer;

// The exchange service: one listening proxy per configured exchange protocol, HTTP or raw TCP,
// each with a pool of automation workers serving that protocol. It ends itself when a pool
// gives up (a worker that cannot log in, nothing to serve).
class ExchangeService : public QUVServiceBase
{
    Q_OBJECT
public:
    ExchangeService(int argc, char **argv, const QString &name);
    ~ExchangeService() override;

    // One configured protocol as the settings give it (index i: the keys ending in i).
    struct Protocol
    {
        QString name;
        QString pluginName;
        QString orgUnit;
        QString transferType;
        int port = 0;
        // Requests one worker serves before it quits; -1: no limit.
        int maxServeCount = -1;
    };
    // The worker arguments of one protocol before the script-debug arguments.
    static QStringList workerArguments(const QString &serviceId, const QString &settingsDir, const Protocol &protocol);
    // The settings' number rules: text that is not a number reads as 0.
    static int poolSize(const QString &text);
    // Milliseconds an additional worker may stay idle; 0: no limit.
    static int idleLimitMsecs(const QString &text);
    // Milliseconds a client connection may take none of the bytes waiting for it (or, over
    // HTTP, stay without a request) before it is closed; 0: kept while the client stays.
    static int clientIdleMsecs(const QString &text);
    static int daysOr(const QString &text, int fallback);

    int serveMultiplexerCount() const { return m_iServeMultiplexerCount; }

protected:
    void start() override;
    void stop() override;

public slots:
    void httpProxyStopped(int code);
    void multiplexerStopped(int code);
    void serveMultiplexerStopped();
    void exitWithError();

protected:
    // Nothing in this program sets the port self-test or the multi-port proxy; both are left
    // where a build that carries them (or a test) can set them.
    ExchangeTester *m_exchangeTester = nullptr;
    QList<SocketProxyServer *> m_socketProxyServers;
    MultiSocketProxyServer *m_multiSocketProxyServer = nullptr;
    QList<HttpProxyServer *> m_httpProxyServers;
    int m_iServeMultiplexerCount = 0;

private:
    QString setting(const QString &key) const;
    Protocol protocolSettings(int index) const;
    // A number setting: the value for a missing one, and for one that is no number, with a
    // warning naming it.
    int numberSetting(const QString &key, int missingValue, int badValue) const;
    // Every configured protocol's proxy; false when the start failed.
    bool startProtocols(const QString &logFolder);
    // Refuses what would not start a worker: a relative path, a missing or non-executable file.
    bool checkAutomationProgram(const QString &program);
    bool startProtocol(const Protocol &protocol, const QString &program, int initialPool, int additionalPool,
                       int idleMsecs, const QString &logFolder);
    void failStart(const QString &text, const QString &notification, ServiceError::ErrorType type);
    void stopProxies();
    void removeOwnRows();
    QString poolStopMessage(int code) const;
    // Ends the program after a pool gave up, with an exit status that says so.
    void quitAfterPoolStop(int code);

    bool m_stopped = false;
    bool m_poolStopHandled = false;
};

#endif
