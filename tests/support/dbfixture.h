#ifndef QUV_DBFIXTURE_H
#define QUV_DBFIXTURE_H

#include <QSqlDatabase>
#include <QString>
#include <QTemporaryDir>
#include <QtTest>

// A fresh, empty database per test, for each engine:
//   sqlite      a new file in a temporary folder;
//   postgresql  a new database on the cluster of QUV_TEST_PG_URL, dropped afterwards.
//
// Usage in a data-driven test:
//   void tst_x::case_data() { QuvTest::addEngineRows(); ... }
//   void tst_x::case() { QUV_TEST_DATABASE(fixture); ... fixture.url() ... }
// Without a cluster the PostgreSQL row skips, or fails when pgRequired() says it must not.
namespace QuvTest {

// Adds the column "engine" and one row per engine ("sqlite", "postgresql").
void addEngineColumn();
void addEngineRow(const QString &engine, const char *tag = nullptr);
void addEngineRows();

// The connection keys of a settings file (first connection, no number) naming the database of a
// connection URL of the fixture, as an install writes them.
QByteArray connectionSettings(const QString &url);

// The column type the layer writes for byte arrays on the engine, for tests that create the
// tables of rows they read without the catalogue.
QString blobType(const QString &engine);

class DbFixture
{
public:
    explicit DbFixture(const QString &engine);
    ~DbFixture();
    DbFixture(const DbFixture &) = delete;
    DbFixture &operator=(const DbFixture &) = delete;

    QString engine() const { return m_engine; }
    // Connection URL of the fresh database, in the layer's URL form (password included).
    QString url() const { return m_url; }
    bool isReady() const { return m_ready; }
    // Non-empty when the test should skip instead of running.
    QString skipReason() const { return m_skip; }
    QString error() const { return m_error; }
    // A plain Qt connection to the fresh database, opened by the fixture itself (not by the
    // code under test), for cross-checking what the tests wrote. Closed by the fixture.
    QSqlDatabase checkConnection();
    // Something of every table and index that changes with any schema statement (SQLite's
    // schema version; PostgreSQL's relation ids and row versions). Equal snapshots before and
    // after a call mean the call changed no schema.
    QStringList schemaSnapshot();

private:
    QString m_engine;
    QString m_url;
    QString m_error;
    QString m_skip;
    QString m_pgName;
    QString m_checkName;
    QTemporaryDir m_dir;
    bool m_ready = false;
};

} // namespace QuvTest

#define QUV_TEST_DATABASE(name)                                                     \
    QFETCH(QString, engine);                                                        \
    QuvTest::DbFixture name(engine);                                                \
    if (!name.skipReason().isEmpty())                                               \
        QSKIP(qPrintable(name.skipReason()));                                       \
    QVERIFY2(name.isReady(), qPrintable(name.error()))

#endif
