#include "localsocketurl.h"

#include "database.h"
#include "pgconnection.h"

#include <QDebug>
#include <QFile>
#include <QRegularExpression>
#include <QSqlQuery>
#include <QStringList>
#include <QUrlQuery>

#include <libpq-fe.h>
#include <sys/stat.h>

namespace {

const QString kConnectOptions = QStringLiteral("ConnectOptions");

bool isLoopback(const QString &host)
{
    return host == QLatin1String("127.0.0.1") || host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0
        || host == QLatin1String("::1");
}

// Where the server of the connection listens and since when: its socket folders, its port and
// its start time; false when the session is inside a transaction, where a failed question
// would end the caller's work.
bool askServer(QSqlDatabase db, QString *folders, int *port, QString *started)
{
    PGconn *conn = PgConnection::handle(db);
    if (!conn || PQtransactionStatus(conn) != PQTRANS_IDLE)
        return false;
    QSqlQuery q(db);
    q.setForwardOnly(true);
    if (!q.exec(QStringLiteral("select current_setting('unix_socket_directories'), current_setting('port'),"
                               " pg_postmaster_start_time()::text"))
        || !q.next())
        return false;
    *folders = q.value(0).toString();
    bool ok = false;
    *port = q.value(1).toString().toInt(&ok);
    *started = q.value(2).toString();
    return ok && !started->isEmpty();
}

bool isSocket(const QString &path)
{
    struct stat st;
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// The URL with the socket folder as the driver's host option, which comes after (and so
// overrides) the host the driver is given from the URL.
QUrl withSocketFolder(const QUrl &url, const QString &folder)
{
    QUrlQuery query(url);
    QString options = Database::connectOptionsUrlToString(query.queryItemValue(kConnectOptions, QUrl::FullyEncoded));
    options += (options.isEmpty() ? QString() : QStringLiteral(";")) + QStringLiteral("host=") + folder;
    query.removeAllQueryItems(kConnectOptions);
    query.addQueryItem(kConnectOptions, QString::fromLatin1(QUrl::toPercentEncoding(options)));
    QUrl socketUrl = url;
    socketUrl.setQuery(query);
    return socketUrl;
}

// A login through the socket reaches the session's server: the same start time and port, and
// no TCP address on its side.
bool sameServer(const QUrl &socketUrl, int port, const QString &started)
{
    bool opened = false;
    QSqlDatabase db = Database::open(socketUrl.toString(), &opened);
    bool same = false;
    if (opened) {
        QSqlQuery q(db);
        same = q.exec(QStringLiteral("select pg_postmaster_start_time()::text, current_setting('port'),"
                                     " inet_server_addr() is null"))
            && q.next() && q.value(0).toString() == started && q.value(1).toString().toInt() == port && q.value(2).toBool();
    }
    if (!opened)
        qDebug().noquote() << "LocalSocketUrl: no login through the server's socket, helpers use TCP: " + Database::lastError();
    Database::close(db);
    return same;
}

} // namespace

QString LocalSocketUrl::socketFolder(const QString &setting)
{
    // The driver hands its options to libpq unquoted, with ';' as a blank: a folder with a
    // blank, a quote or a backslash would change the options, so it is not used.
    static const QRegularExpression plain(QStringLiteral("^/[A-Za-z0-9/._+-]*$"));
    for (const QString &item : setting.split(QLatin1Char(','))) {
        const QString folder = item.trimmed();
        if (plain.match(folder).hasMatch())
            return folder;
    }
    return QString();
}

QUrl LocalSocketUrl::forHelper(QSqlDatabase db, const QUrl &url)
{
    if (url.scheme().toLower() != QLatin1String("postgresql") || !isLoopback(url.host()))
        return url;
    const QString options = Database::connectOptionsUrlToString(QUrlQuery(url).queryItemValue(kConnectOptions, QUrl::FullyEncoded));
    // A URL that names its own host option keeps it.
    if (options.contains(QRegularExpression(QStringLiteral("(^|;)\\s*host(addr)?\\s*="), QRegularExpression::CaseInsensitiveOption)))
        return url;
    QString folders;
    int port = 0;
    QString started;
    if (!askServer(db, &folders, &port, &started) || port != url.port(5432))
        return url;
    const QString folder = socketFolder(folders);
    if (folder.isEmpty() || !isSocket(folder + QStringLiteral("/.s.PGSQL.") + QString::number(port)))
        return url;
    const QUrl socketUrl = withSocketFolder(url, folder);
    return sameServer(socketUrl, port, started) ? socketUrl : url;
}
