#ifndef MOBILEPROXYSERVER_P_H
#define MOBILEPROXYSERVER_P_H

#include "proxyserverbase_p.h"

#include <QList>
#include <QMap>
#include <QProcessEnvironment>
#include <QRegExp>

#include <atomic>
#include <mutex>
#include <optional>

class MobileProxyHttpServer;
class MobileRequestHandler;
class MobileAcmeRequestHandler;
class MobileResourceRequestHandler;
class RpcProcessor;
class MobileConnectorRequestHandler;
class MobileService;
class QEventLoop;

class MobileProxyServerPrivate : public ProxyServerBasePrivate
{
public:
    // One startListen in progress. A start begun while another waits gets its own, found
    // again by port and address, so neither caller is left waiting.
    struct ListenWait
    {
        int port;
        QHostAddress address;
        QEventLoop *loop;
    };

    MobileService *service = nullptr;
    MobileProxyHttpServer *http = nullptr;
    QList<ListenWait> listenWaits;
    QByteArray proxyCertificate;
    // Written on the gateway's thread under routingLock, which the threads serving connections
    // take to read them (as the path of a request is made): root path, connection ids,
    // aliases and the handlers at the head of the routing order that answer on those threads.
    mutable std::mutex routingLock;
    QString rootPath;
    QList<QHostAddress> trustedProxies;
    QStringList connectionIds;
    QMap<QString, QString> companyAliases;
    QList<MobileRequestHandler *> connectionThreadHandlers;
    // Set anew, unique in the process, whenever one of them changes: a thread's copy of them
    // is current while it carries this stamp.
    std::atomic<quint64> routingStamp{0};
    QStringList diskRoots;
    QStringList canonicalDiskRoots;
    QList<QRegExp> diskRootPeerFilter;
    QList<MobileRequestHandler *> handlers;
    MobileAcmeRequestHandler *acme = nullptr;
    MobileResourceRequestHandler *resource = nullptr;
    RpcProcessor *rpc = nullptr;
    MobileConnectorRequestHandler *connector = nullptr;
    int functions = 0;
    int workerDeleteInterval = 15000;
    int workerKillInterval = 5000;
    bool browserProjectsAllowed = false;
    qint64 maxBrowserProjectSize = 0;
    bool scriptDebugAllowed = false;
    // The environment of the next worker createProcess makes, when that one needs its own.
    std::optional<QProcessEnvironment> nextWorkerEnvironment;
    QString authorityDatabaseUrl;
    // Private folders of the project archives of dedicated workers, removed when they end.
    QMap<quint64, QString> projectFolders;
};

#endif
