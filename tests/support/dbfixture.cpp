/*
 * Gives each test a database of its own and removes it afterwards. The constructor ends in one of
 * three states: ready with a URL, a reason to skip, or an error. PostgreSQL databases are created
 * and dropped over short-lived connections to the database named in the base URL, while SQLite
 * needs only a path in the temporary folder. checkConnection() opens its connection on first use,
 * schemaSnapshot() reads through it, and the destructor closes it with the others still open on
 * that database.
 */
#include "dbfixture.h"

#include "testsupport.h"

#include <QAtomicInt>
#include <QCoreApplication>
#include <QFile>
#include <QSqlError>
#include <QSqlQuery>
#include <QUrl>

namespace QuvTest {

namespace {
// Shared by database names and connection names, so numbers have gaps but do not collide: the
// first PostgreSQL fixture may take 0 for its database and 1 for the connection that creates it.
QAtomicInt s_counter;

struct PgParts
{
    QString host, user, password, dbName;
    int port = 5432;
};

bool parsePg(const QString &url, PgParts *parts)
{
    const QUrl u(url);
    if (!u.isValid() || u.scheme() != QLatin1String("postgresql") || u.host().isEmpty())
        return false;
    parts->host = u.host();
    parts->port = u.port(5432);
    parts->user = u.userName(QUrl::FullyDecoded);
    parts->password = u.password(QUrl::FullyDecoded);
    // The path starts with a slash, which mid(1) drops; a URL without a path falls back to
    // postgres below.
    parts->dbName = u.path(QUrl::FullyDecoded).mid(1);
    if (parts->dbName.isEmpty())
        parts->dbName = QStringLiteral("postgres");
    return true;
}

// Runs one administrative statement on the cluster's maintenance database.
bool adminExec(const PgParts &p, const QString &sql, QString *error)
{
    const QString name = QStringLiteral("quvtest-admin-%1").arg(s_counter.fetchAndAddRelaxed(1));
    bool ok = false;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), name);
        db.setHostName(p.host);
        db.setPort(p.port);
        db.setUserName(p.user);
        db.setPassword(p.password);
        db.setDatabaseName(p.dbName);
        if (!db.open()) {
            *error = db.lastError().text();
        } else {
            QSqlQuery q(db);
            ok = q.exec(sql);
            if (!ok)
                *error = q.lastError().text();
        }
        db.close();
    }
    // Must come after the inner block: Qt warns that a connection is still in use if a
    // QSqlDatabase or QSqlQuery on it is alive at removal.
    QSqlDatabase::removeDatabase(name);
    return ok;
}
} // namespace

void addEngineColumn()
{
    QTest::addColumn<QString>("engine");
}

void addEngineRow(const QString &engine, const char *tag)
{
    // A tag lets a test have several rows for one engine under different names.
    QTest::newRow(tag ? tag : qPrintable(engine)) << engine;
}

void addEngineRows()
{
    addEngineColumn();
    addEngineRow(QStringLiteral("sqlite"));
    addEngineRow(QStringLiteral("postgresql"));
}

DbFixture::DbFixture(const QString &engine)
    : m_engine(engine)
{
    if (engine == QLatin1String("sqlite")) {
        if (!m_dir.isValid()) {
            m_error = QStringLiteral("no temporary folder");
            return;
        }
        // Encoding keeps a character such as # or ? in the folder name from ending the path;
        // slashes stay as they are.
        m_url = QStringLiteral("sqlite://") + QString::fromUtf8(QUrl::toPercentEncoding(m_dir.filePath(QStringLiteral("test.db")), "/"));
        m_ready = true;
        return;
    }
    if (engine != QLatin1String("postgresql")) {
        m_error = QStringLiteral("unknown engine ") + engine;
        return;
    }
    const QString base = pgUrl();
    if (base.isEmpty()) {
        if (pgRequired())
            m_error = QStringLiteral("QUV_TEST_PG_URL is not set but PostgreSQL is required");
        else
            m_skip = QStringLiteral("no PostgreSQL cluster (QUV_TEST_PG_URL not set)");
        return;
    }
    PgParts parts;
    if (!parsePg(base, &parts)) {
        m_error = QStringLiteral("QUV_TEST_PG_URL is not a postgresql URL");
        return;
    }
    // The process id separates test programs running at once, the counter separates fixtures
    // within one. The name, such as quvtest_4711_0, needs no quoting in SQL.
    m_pgName = QStringLiteral("quvtest_%1_%2").arg(QCoreApplication::applicationPid()).arg(s_counter.fetchAndAddRelaxed(1));
    QString error;
    if (!adminExec(parts, QStringLiteral("create database %1").arg(m_pgName), &error)) {
        m_error = QStringLiteral("cannot create the test database: ") + error;
        // An empty name tells the destructor that there is no database to drop.
        m_pgName.clear();
        return;
    }
    QUrl u(base);
    // Only the path changes, so user, password, host and port carry over from the base URL.
    u.setPath(QLatin1Char('/') + m_pgName);
    m_url = u.toString(QUrl::FullyEncoded);
    m_ready = true;
}

QSqlDatabase DbFixture::checkConnection()
{
    // Looking the connection up by name also reopens it if it was closed meanwhile.
    if (!m_checkName.isEmpty())
        return QSqlDatabase::database(m_checkName);
    m_checkName = QStringLiteral("quvtest-check-%1").arg(s_counter.fetchAndAddRelaxed(1));
    QSqlDatabase db;
    if (m_engine == QLatin1String("sqlite")) {
        db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_checkName);
        db.setDatabaseName(m_dir.filePath(QStringLiteral("test.db")));
    } else {
        PgParts parts;
        parsePg(m_url, &parts);
        db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), m_checkName);
        db.setHostName(parts.host);
        db.setPort(parts.port);
        db.setUserName(parts.user);
        db.setPassword(parts.password);
        db.setDatabaseName(parts.dbName);
    }
    if (!db.open())
        qWarning() << "DbFixture::checkConnection: cannot open:" << db.lastError().text();
    return db;
}

QStringList DbFixture::schemaSnapshot()
{
    QSqlQuery q(checkConnection());
    if (m_engine == QLatin1String("sqlite"))
        q.exec(QStringLiteral("select 'schema_version=' || schema_version from pragma_schema_version"));
    else
        q.exec(QStringLiteral("select c.relname || '=' || c.oid::text || '/' || c.xmin::text from pg_class c"
                              " join pg_namespace n on n.oid = c.relnamespace where n.nspname = 'public' order by 1"));
    QStringList list;
    while (q.next())
        list << q.value(0).toString();
    return list;
}

QByteArray connectionSettings(const QString &url)
{
    const QUrl u(url);
    if (u.scheme() == QLatin1String("sqlite"))
        return "dbType = sqlite\ndbName = " + QFile::encodeName(u.path(QUrl::FullyDecoded)) + '\n';
    return "dbType = postgresql\nhost = " + u.host().toUtf8() + "\nport = " + QByteArray::number(u.port(5432))
        + "\ndbName = " + u.path(QUrl::FullyDecoded).mid(1).toUtf8() + "\nusername = "
        + u.userName(QUrl::FullyDecoded).toUtf8() + "\npassword = " + u.password(QUrl::FullyDecoded).toUtf8() + '\n';
}

QString blobType(const QString &engine)
{
    return engine == QLatin1String("postgresql") ? QStringLiteral("bytea") : QStringLiteral("blob");
}

DbFixture::~DbFixture()
{
    // Connections the test left open on this database would keep it (or its file) in use.
    const QString path = m_dir.isValid() ? m_dir.filePath(QStringLiteral("test.db")) : QString();
    const QStringList names = QSqlDatabase::connectionNames();
    for (const QString &name : names) {
        // Passing false looks at the connection without opening it.
        QSqlDatabase db = QSqlDatabase::database(name, false);
        const bool ours = (!m_pgName.isEmpty() && db.databaseName() == m_pgName)
            || (m_engine == QLatin1String("sqlite") && !path.isEmpty() && db.databaseName() == path);
        if (!ours)
            continue;
        db.close();
        // Releases this handle first, since removeDatabase() expects none to be left.
        db = QSqlDatabase();
        QSqlDatabase::removeDatabase(name);
    }
    if (!m_pgName.isEmpty()) {
        PgParts parts;
        parsePg(pgUrl(), &parts);
        QString error;
        // Runs from the base URL's database because PostgreSQL refuses to drop the one a session
        // is connected to; force ends sessions of other processes.
        if (!adminExec(parts, QStringLiteral("drop database if exists %1 with (force)").arg(m_pgName), &error))
            qWarning() << "DbFixture: cannot drop the test database" << m_pgName << error;
    }
}

} // namespace QuvTest
