// The mobile service's commands on the framework's internal channel.
#include "mobileservice.h"

#include "cplugincommand.h"
#include "database.h"
#include "httpserver.h"
#include "qhttprequestheader.h"
#include "qhttpresponseheader.h"

#include <QEventLoop>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QMutexLocker>
#include <QSharedPointer>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <QUrlQuery>
#include <QtDebug>

namespace {

// PostgreSQL's connect time-out of the database layer when the URL names none.
constexpr int DefaultConnectTimeoutSeconds = 10;

// Written by the test's thread, read by the service once that thread is done.
struct TestOutcome
{
    QMutex lock;
    bool done = false;
    bool ok = false;
    QString error;
};

// The layer's connect time-out for the URL: its "timeout" connect option, else the default.
int connectTimeoutSeconds(const QUrl &url)
{
    for (const auto &item : QUrlQuery(url).queryItems(QUrl::FullyEncoded)) {
        if (item.first != QLatin1String("ConnectOptions"))
            continue;
        QMap<QString, QString> driverOptions;
        QMap<QString, QString> layerOptions;
        Database::parseConnectOptionsUrl(Database::connectOptionsUrlToString(item.second), driverOptions, layerOptions);
        const int seconds = layerOptions.value(QStringLiteral("timeout")).toInt();
        if (seconds > 0)
            return seconds;
    }
    return DefaultConnectTimeoutSeconds;
}

// An SQLite URL is opened read-only and only on a file that is there: a test must never make
// a database file. Empty with the reason in *error when the URL may not be tried.
QString readOnlySqliteUrl(const QUrl &url, QString *error)
{
    const QString path = url.path(QUrl::FullyDecoded);
    const QFileInfo file(path);
    if (!file.isFile()) {
        *error = QStringLiteral("the SQLite database file %1 does not exist").arg(path);
        return QString();
    }
    QString text = url.toString(QUrl::FullyEncoded);
    text += (url.hasQuery() ? QLatin1Char('&') : QLatin1Char('?')) + QStringLiteral("ConnectOptions=QSQLITE_OPEN_READONLY");
    return text;
}

} // namespace

QStringList MobileService::iniKeysFromDb() const
{
    return QUVServiceBase::iniKeysFromDb() << QStringLiteral("loginLogo") << QStringLiteral("loginCaption");
}

void MobileService::newInternalRequest(const QHttpRequestHeader &header, const QByteArray &data, const QString &httpSocketId)
{
    m_internalPeer = internalHttpServer() ? internalHttpServer()->peerAddress(httpSocketId) : QString();
    QUVServiceBase::newInternalRequest(header, data, httpSocketId);
}

void MobileService::processInternalCommand(const QHttpRequestHeader &header, const QByteArray &data,
                                           QHttpResponseHeader &responseHeader, QByteArray &responseData)
{
    const QString command = header.value(QStringLiteral("command"));
    if (command == QLatin1String("ReloadSettings")) {
        reloadSettings();
    } else if (command == QLatin1String("ExternalDatabaseTest")) {
        qDebug("MobileService::processInternalCommand(): ExternalDatabaseTest");
        // The test reaches any address it is given: only a caller on this machine may ask.
        if (!QHostAddress(m_internalPeer).isLoopback()) {
            qWarning().noquote() << "MobileService::processInternalCommand(): ExternalDatabaseTest refused for peer "
                    + m_internalPeer;
            responseHeader.setStatusLine(403, QStringLiteral("Forbidden"), 1, 1);
            responseHeader.setContentLength(0);
            return;
        }
        responseData = externalDatabaseTest(data);
    } else {
        return;
    }
    responseHeader.setStatusLine(200, QStringLiteral("OK"), 1, 1);
    responseHeader.setContentLength(responseData.size());
}

QByteArray MobileService::externalDatabaseTest(const QByteArray &data)
{
    const CPluginCommand command(data);
    QJsonObject result;
    if (command.hasParameter(QStringLiteral("dbUrl"))) {
        const QString text = command.parameter(QStringLiteral("dbUrl")).toString();
        const QUrl url(text, QUrl::StrictMode);
        QString error;
        QString openUrl = text;
        if (url.scheme().compare(QLatin1String("sqlite"), Qt::CaseInsensitive) == 0)
            openUrl = readOnlySqliteUrl(url, &error);
        bool ok = false;
        if (openUrl.isEmpty()) {
            result.insert(QStringLiteral("error"), error);
        } else {
            const QString name = Database::urlHidePassword(text) + QStringLiteral("test")
                + QDateTime::currentDateTime().toString(Qt::ISODate);
            const int limitSeconds = connectTimeoutSeconds(url) + 2;
            auto outcome = QSharedPointer<TestOutcome>::create();
            // The connection is opened on a thread of its own while the service keeps serving;
            // the answer waits no longer than the layer's connect time-out (and a little more).
            QThread *worker = QThread::create([outcome, openUrl, name] {
                bool opened = false;
                QSqlDatabase db = Database::open(openUrl, name, &opened);
                const QString failure = opened ? QString() : Database::lastError();
                Database::close(db);
                QMutexLocker locked(&outcome->lock);
                outcome->ok = opened;
                outcome->error = failure;
                outcome->done = true;
            });
            QEventLoop loop;
            QTimer limit;
            limit.setSingleShot(true);
            connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);
            connect(worker, &QThread::finished, &loop, &QEventLoop::quit);
            connect(worker, &QThread::finished, worker, &QObject::deleteLater);
            worker->start();
            limit.start(limitSeconds * 1000);
            loop.exec();
            QMutexLocker locked(&outcome->lock);
            ok = outcome->done && outcome->ok;
            if (!outcome->done)
                result.insert(QStringLiteral("error"), QStringLiteral("the connection test did not end within %1 s").arg(limitSeconds));
            else if (!ok)
                result.insert(QStringLiteral("error"), outcome->error);
        }
        qDebug().noquote() << "MobileService::processInternalCommand(): ExternalDatabaseTest "
                + Database::urlHidePassword(text) + (ok ? " opened" : " not opened");
        result.insert(QStringLiteral("ok"), ok);
    }
    return QJsonDocument(result).toJson(QJsonDocument::Compact);
}
