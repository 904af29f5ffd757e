#include "database.h"

#include "databasedetail.h"
#include "databasedriver.h"
#include "databasedriverfactory.h"
#include "statementcache_p.h"

#include <QAtomicInt>
#include <QRegularExpression>
#include <QScopedPointer>
#include <QSqlDriver>
#include <QSqlError>
#include <QThread>
#include <QUrl>
#include <QUrlQuery>

namespace {
thread_local QString t_lastError;
QAtomicInt s_counter;

const QString HiddenPassword = QStringLiteral("*****");
const QString ConnectOptionsKey = QStringLiteral("ConnectOptions");

bool isLayerOption(const QString &key)
{
    return key == QLatin1String("timeout") || key == QLatin1String("application_name");
}

QString joinOptions(const QMap<QString, QString> &options)
{
    QStringList items;
    for (auto it = options.constBegin(); it != options.constEnd(); ++it)
        items << it.key() + QLatin1Char('=') + it.value();
    return items.join(QLatin1Char(';'));
}

QSqlDatabase fail(const QSqlDatabase &db, bool *ok, const QString &text)
{
    t_lastError = text;
    if (ok)
        *ok = false;
    return db;
}

// Masks the value of every option whose key names a password.
QString hideOptionPasswords(const QString &options)
{
    QStringList items = options.split(QLatin1Char(';'));
    for (QString &item : items) {
        const int eq = item.indexOf(QLatin1Char('='));
        if (eq > 0 && item.left(eq).contains(QLatin1String("password"), Qt::CaseInsensitive))
            item = item.left(eq + 1) + HiddenPassword;
    }
    return items.join(QLatin1Char(';'));
}

// Where a connection goes: an SQLite file by its absolute path, or a server's host, port,
// database and user.
bool setConnectionTarget(QSqlDatabase &db, const QUrl &u, const DatabaseDetail &detail, const QString &hidden,
                         QString *error)
{
    if (u.scheme().toLower() == QLatin1String("sqlite")) {
        if (!u.host().isEmpty() || !u.path().startsWith(QLatin1Char('/'))) {
            *error = QStringLiteral("an sqlite URL needs an absolute path and no host: %1").arg(hidden);
            return false;
        }
        db.setDatabaseName(u.path(QUrl::FullyDecoded));
        return true;
    }
    const QString dbName = u.path(QUrl::FullyDecoded).mid(1);
    if (u.host().isEmpty() || dbName.isEmpty() || dbName.contains(QLatin1Char('/'))) {
        *error = QStringLiteral("a postgresql URL needs a host and a database name: %1").arg(hidden);
        return false;
    }
    db.setHostName(u.host(QUrl::FullyDecoded));
    db.setPort(u.port(detail.defaultPort()));
    db.setDatabaseName(dbName);
    db.setUserName(u.userName(QUrl::FullyDecoded));
    db.setPassword(u.password(QUrl::FullyDecoded));
    return true;
}

// The Qt driver's options, then the dialect's form of the layer's own.
QString connectOptions(const DatabaseDriver &driver, const QMap<QString, QString> &driverOptions,
                       const QMap<QString, QString> &layerOptions)
{
    QVariantMap layer;
    for (auto it = layerOptions.constBegin(); it != layerOptions.constEnd(); ++it)
        layer.insert(it.key(), it.value());
    QString options = joinOptions(driverOptions);
    const QString own = driver.sqlText(DatabaseDriver::ConnectOptionsText, QVariant(layer)).toString();
    if (!own.isEmpty())
        options = options.isEmpty() ? own : options + QLatin1Char(';') + own;
    return options;
}
// The query of a database URL holds only "ConnectOptions", split into the Qt driver's options
// and the layer's own; anything else is named in unknown.
bool readUrlOptions(const QUrl &u, QMap<QString, QString> *driverOptions, QMap<QString, QString> *layerOptions,
                    QString *unknown)
{
    const QUrlQuery query(u);
    const auto items = query.queryItems(QUrl::FullyEncoded);
    for (const auto &item : items) {
        if (item.first != ConnectOptionsKey) {
            *unknown = QUrl::fromPercentEncoding(item.first.toUtf8());
            return false;
        }
        Database::parseConnectOptionsUrl(Database::connectOptionsUrlToString(item.second), *driverOptions, *layerOptions);
    }
    return true;
}
} // namespace

QString Database::threadConnectionName(const QString &name)
{
    return name + QLatin1Char('@') + QString::number(quintptr(QThread::currentThreadId()), 16);
}

QSqlDatabase Database::open(const QString &url, bool *ok)
{
    return open(url, QStringLiteral("quvdb%1").arg(s_counter.fetchAndAddRelaxed(1) + 1), ok);
}

QSqlDatabase Database::open(const QString &url, const QString &connectionName, bool *ok)
{
    t_lastError.clear();
    if (ok)
        *ok = false;
    const QString hidden = urlHidePassword(url);
    const QUrl u(url, QUrl::StrictMode);
    if (!u.isValid() || u.scheme().isEmpty())
        return fail(QSqlDatabase(), ok, QStringLiteral("invalid database URL: %1").arg(hidden));

    const QString type = u.scheme().toLower();
    const DatabaseDetail *detail = DatabaseDetail::findDatabaseByInternal(type);
    if (!detail)
        return fail(QSqlDatabase(), ok, QStringLiteral("unsupported database type \"%1\"").arg(type));

    QMap<QString, QString> driverOptions;
    QMap<QString, QString> layerOptions;
    QString unknown;
    if (!readUrlOptions(u, &driverOptions, &layerOptions, &unknown))
        return fail(QSqlDatabase(), ok, QStringLiteral("unknown option \"%1\" in database URL %2").arg(unknown, hidden));

    QScopedPointer<DatabaseDriver> driver(DatabaseDriverFactory::createDriver(detail->internal()));
    const QString name = threadConnectionName(connectionName);
    if (QSqlDatabase::contains(name)) {
        QSqlDatabase old = QSqlDatabase::database(name, false);
        close(old);
    }
    QSqlDatabase db = QSqlDatabase::addDatabase(detail->name(), name);
    if (!db.isValid())
        return fail(db, ok, QStringLiteral("the Qt SQL driver %1 is not available").arg(detail->name()));
    QString error;
    if (!setConnectionTarget(db, u, *detail, hidden, &error))
        return fail(db, ok, error);
    db.setConnectOptions(connectOptions(*driver, driverOptions, layerOptions));

    if (!db.open()) {
        // The driver's text names the cause (refused, authentication, missing file) but never the password.
        return fail(db, ok, db.lastError().text());
    }
    if (ok)
        *ok = true;
    return db;
}

QString Database::lastError()
{
    return t_lastError;
}

QString Database::urlHidePassword(const QString &url)
{
    QUrl u(url, QUrl::TolerantMode);
    if (!u.isValid()) {
        // Not a URL we can take apart: hide whatever stands between "user:" and the last '@'.
        QString text = url;
        static const QRegularExpression re(QStringLiteral("^([^:/]*://[^:/@]*:)(.*)@"));
        text.replace(re, QStringLiteral("\\1") + HiddenPassword + QLatin1Char('@'));
        static const QRegularExpression opt(QStringLiteral("(password[^=;&]*=)[^;&]*"),
                                            QRegularExpression::CaseInsensitiveOption);
        text.replace(opt, QStringLiteral("\\1") + HiddenPassword);
        return text;
    }
    if (!u.password().isEmpty())
        u.setPassword(HiddenPassword);
    if (u.hasQuery()) {
        QUrlQuery query(u);
        QUrlQuery masked;
        const auto items = query.queryItems(QUrl::FullyDecoded);
        for (const auto &item : items) {
            // A query item of its own that names a password (a proxy password) is masked whole.
            if (item.first.contains(QLatin1String("password"), Qt::CaseInsensitive))
                masked.addQueryItem(item.first, HiddenPassword);
            else
                masked.addQueryItem(item.first, hideOptionPasswords(item.second));
        }
        u.setQuery(masked);
    }
    return u.toString();
}

void Database::close(QSqlDatabase &db)
{
    const QString name = db.connectionName();
    StatementCache::releaseConnection(name);
    db.close();
    db = QSqlDatabase();
    if (!name.isEmpty() && QSqlDatabase::contains(name))
        QSqlDatabase::removeDatabase(name);
}

QString Database::qtDbType(const QString &type)
{
    const DatabaseDetail *detail = DatabaseDetail::findDatabaseByInternal(type);
    if (detail)
        return detail->name();
    // Kinds reached through ODBC; the layer has no dialect for them, only their Qt driver.
    static const char *const odbc[] = {"access", "test", "msql", "msqlfstr"};
    for (const char *name : odbc) {
        if (type.compare(QLatin1String(name), Qt::CaseInsensitive) == 0)
            return QStringLiteral("QODBC");
    }
    return QString();
}

void Database::parseConnectOptionsUrl(const QString &text, QMap<QString, QString> &driverOptions,
                                      QMap<QString, QString> &layerOptions)
{
    const QStringList items = text.split(QLatin1Char(';'), Qt::SkipEmptyParts);
    for (const QString &raw : items) {
        const QString item = raw.trimmed();
        const int eq = item.indexOf(QLatin1Char('='));
        const QString key = (eq < 0 ? item : item.left(eq)).trimmed();
        const QString value = eq < 0 ? QString() : item.mid(eq + 1).trimmed();
        if (key.isEmpty())
            continue;
        if (isLayerOption(key.toLower()))
            layerOptions.insert(key.toLower(), value);
        else
            driverOptions.insert(key, value);
    }
}

QString Database::connectOptionsUrlToString(const QString &value)
{
    return QUrl::fromPercentEncoding(value.toUtf8());
}

QSqlError Database::queryError(const QSqlQuery &query)
{
    const QSqlError error = query.lastError();
    const QSqlDriver *driver = query.driver();
    // What a run of a statement that never prepared says: SQLite counts the bound values against
    // no placeholders, PostgreSQL runs an EXECUTE without a statement name.
    const QString text = error.text();
    const bool unprepared = text.contains(QLatin1String("Parameter count mismatch"))
        || text.contains(QLatin1String("EXECUTE  ("));
    if (error.type() == QSqlError::NoError || !driver || query.lastQuery().isEmpty() || !unprepared)
        return error;
    QSqlQuery probe(driver->createResult());
    return probe.prepare(query.lastQuery()) ? error : probe.lastError();
}
