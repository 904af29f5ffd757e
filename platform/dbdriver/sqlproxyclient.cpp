#include "sqlproxyclient.h"

#include "databaseconnectionparams.h"
#include "sqlproxychannel.h"

#include <QCryptographicHash>
#include <QDebug>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

namespace {
const int MaxLine = 64 * 1024;

// One set-up line ("...\n") within the time left; false on timeout, oversize or a closed socket.
bool readLine(QTcpSocket &socket, const QElapsedTimer &clock, int timeout, QByteArray *line)
{
    for (;;) {
        if (socket.canReadLine()) {
            *line = socket.readLine(MaxLine + 1).trimmed();
            return true;
        }
        if (socket.bytesAvailable() > MaxLine)
            return false;
        const qint64 left = timeout - clock.elapsed();
        if (left <= 0 || !socket.waitForReadyRead(int(left)))
            return false;
    }
}

QJsonObject parseObject(const QByteArray &line)
{
    const QJsonDocument doc = QJsonDocument::fromJson(line);
    return doc.isObject() ? doc.object() : QJsonObject();
}
}

SqlProxyClient *SqlProxyClient::instance()
{
    static SqlProxyClient client;
    return &client;
}

SqlProxyClient::SqlProxyClient()
    : m_thread(new QThread)
{
    m_thread->setObjectName(QStringLiteral("SqlProxyClient"));
    m_thread->start();
}

SqlProxyClient::~SqlProxyClient()
{
    m_thread->quit();
    m_thread->wait();
    delete m_thread;
}

bool SqlProxyClient::newConnection(const QString &connectionName, const QUrl &connectionUrl, QUrl &proxiedUrl,
                                   QString &error, QObject *&proxyObject)
{
    proxyObject = nullptr;
    DatabaseConnectionParams params;
    if (!params.readFromUrl(connectionUrl)) {
        error = QStringLiteral("the connection URL is not valid");
        return false;
    }
    const QString protocol = params.proxyProtocol().toLower();
    if (!protocol.isEmpty() && protocol != QLatin1String("tcp")) {
        error = QStringLiteral("SQL proxy protocol \"%1\" is not supported").arg(params.proxyProtocol());
        return false;
    }
    if (params.proxyHost().isEmpty() || params.proxyPort() <= 0 || params.proxyPort() > 65535) {
        error = QStringLiteral("no SQL proxy address for connection \"%1\"").arg(connectionName);
        return false;
    }
    const QString where = QStringLiteral("%1:%2").arg(params.proxyHost()).arg(params.proxyPort());

    QElapsedTimer clock;
    clock.start();
    auto socket = new QTcpSocket;
    auto fail = [&](const QString &text) {
        error = text;
        delete socket;
        return false;
    };
    socket->connectToHost(params.proxyHost(), quint16(params.proxyPort()));
    if (!socket->waitForConnected(m_timeout))
        return fail(QStringLiteral("cannot reach the SQL proxy at %1: %2").arg(where, socket->errorString()));

    QByteArray line;
    if (!readLine(*socket, clock, m_timeout, &line))
        return fail(QStringLiteral("the SQL proxy at %1 sent no greeting").arg(where));
    const QString challenge = parseObject(line).value(QStringLiteral("challenge")).toString();

    QJsonObject request;
    request.insert(QStringLiteral("connection"),
                   params.proxyConnection().isEmpty() ? connectionName : params.proxyConnection());
    request.insert(QStringLiteral("database"), params.databaseName());
    request.insert(QStringLiteral("type"), params.databaseType());
    // The password travels only as a digest bound to this channel's challenge.
    request.insert(QStringLiteral("proxypassword"),
                   QString::fromLatin1(QCryptographicHash::hash((params.proxyPassword() + challenge).toUtf8(),
                                                                QCryptographicHash::Sha256).toHex()));
    socket->write(QJsonDocument(request).toJson(QJsonDocument::Compact) + '\n');
    if (!socket->waitForBytesWritten(m_timeout))
        return fail(QStringLiteral("cannot write to the SQL proxy at %1: %2").arg(where, socket->errorString()));

    if (!readLine(*socket, clock, m_timeout, &line))
        return fail(QStringLiteral("the SQL proxy at %1 did not answer").arg(where));
    const QJsonObject reply = parseObject(line);
    if (!reply.value(QStringLiteral("status")).toBool()) {
        const QString reason = reply.value(QStringLiteral("error")).toString();
        return fail(QStringLiteral("the SQL proxy refused the connection: %1")
                        .arg(reason.isEmpty() ? QStringLiteral("no reason given") : reason));
    }

    auto listener = new QTcpServer;
    if (!listener->listen(QHostAddress::LocalHost, 0)) {
        const QString text = listener->errorString();
        delete listener;
        return fail(QStringLiteral("cannot listen on the loopback address: %1").arg(text));
    }

    QUrl target;
    const QString type = reply.value(QStringLiteral("type")).toString();
    target.setScheme(type.isEmpty() ? params.databaseType() : type.toLower());
    target.setHost(QStringLiteral("127.0.0.1"));
    target.setPort(listener->serverPort());
    const QString database = reply.value(QStringLiteral("database")).toString();
    if (!database.isEmpty())
        target.setPath(QLatin1Char('/') + database, QUrl::DecodedMode);
    const QString user = reply.value(QStringLiteral("user")).toString();
    if (!user.isEmpty())
        target.setUserName(user, QUrl::DecodedMode);
    const QString options = reply.value(QStringLiteral("connectOptions")).toString();
    if (!options.isEmpty())
        target.setQuery(QStringLiteral("ConnectOptions=") + QString::fromUtf8(QUrl::toPercentEncoding(options)));

    auto channel = new SqlProxyChannel(socket, listener);
    channel->moveToThread(m_thread);
    QMetaObject::invokeMethod(channel, "start", Qt::QueuedConnection);
    qDebug() << "SqlProxyClient::newConnection: channel for" << connectionName << "through" << where
             << "on local port" << channel->localPort();
    proxiedUrl = target;
    proxyObject = channel;
    return true;
}
