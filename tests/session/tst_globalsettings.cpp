/*
 * Checks how a session reads and writes global settings in a real database, on SQLite and
 * PostgreSQL. The tests open a fixture database, connect a CSessionBase to its url and, apart from
 * the one about the missing table, create quv_global_settings before using it. Writes go through
 * the session, while stored() reads the raw row back on the fixture's connection, so that owner
 * and is_gui_editable can be seen as well as the value. Data rows choose the engine, and in two
 * tests also the key or the way the table is updated.
 */
#include "csessionbase.h"
#include "databasedriver.h"
#include "databasefield.h"
#include "dbfixture.h"
#include "quvservices.h"
#include "sessiontest.h"

#include <QSqlQuery>
#include <QThread>
#include <QtTest>

#include <atomic>

class tst_GlobalSettings : public QObject
{
    Q_OBJECT
private slots:
    void missingKey_data() { QuvTest::addEngineRows(); }
    void missingKey();
    void writeNewThenExisting_data();
    void writeNewThenExisting();
    void twoWritersOfANewKey_data() { QuvTest::addEngineRows(); }
    void twoWritersOfANewKey();
    void missingTable_data() { QuvTest::addEngineRows(); }
    void missingTable();
    void olderTableWidenedByUpdate_data();
    void olderTableWidenedByUpdate();
};

namespace {
// The table as the catalogue makes it.
bool createSettingsTable(CSessionBase &session)
{
    const DatabaseTable table = QUVServices::table(QStringLiteral("quv_global_settings"));
    return session.driver() && session.driver()->updateTable(session.database(), table);
}

struct StoredRow
{
    bool found = false;
    QByteArray value;
    QVariant owner;
    QVariant editable;
};

// Reads one row by its key. A failed query and a key without a row look the same to the caller:
// found stays false and the other fields keep their defaults.
StoredRow stored(QSqlDatabase db, const QString &key)
{
    StoredRow row;
    QSqlQuery q(db);
    q.prepare(QStringLiteral("select settings_value, owner, is_gui_editable from quv_global_settings where settings_key = ?"));
    q.addBindValue(key);
    if (q.exec() && q.next()) {
        row.found = true;
        row.value = q.value(0).toByteArray();
        row.owner = q.value(1);
        row.editable = q.value(2);
    }
    return row;
}
}

void tst_GlobalSettings::missingKey()
{
    QUV_TEST_DATABASE(fixture);
    CSessionBase session;
    QVERIFY2(SessionTest::connect(session, fixture.url()), qPrintable(session.lastError()));
    QVERIFY(createSettingsTable(session));
    // A value put in beforehand shows that a miss leaves the output argument alone; an empty array
    // could not tell that from being cleared.
    QByteArray value("untouched");
    QVERIFY(!session.getGlobalSettingsValue(QStringLiteral("nothing"), value));
    QCOMPARE(value, QByteArray("untouched"));
    QVERIFY(session.getGlobalSettingsValue(QStringLiteral("nothing")).isEmpty());
    QVERIFY(session.lastError().isEmpty());
}

void tst_GlobalSettings::writeNewThenExisting_data()
{
    QTest::addColumn<QString>("engine");
    QTest::addColumn<QString>("key");
    QTest::addColumn<bool>("isPublic");
    for (const char *engine : {"sqlite", "postgresql"}) {
        const QString e = QString::fromLatin1(engine);
        QTest::addRow("%s: public key", engine) << e << QStringLiteral("messaging|acc1") << true;
        QTest::addRow("%s: private key", engine) << e << QStringLiteral("auditlog_cert") << false;
        // The quotes and dashes would break a statement that had the key pasted into its text, so
        // this row needs the key to be passed as a value.
        QTest::addRow("%s: key with quotes", engine) << e << QStringLiteral("it's \"quoted\"'; --") << false;
    }
}

void tst_GlobalSettings::writeNewThenExisting()
{
    QUV_TEST_DATABASE(fixture);
    QFETCH(QString, key);
    QFETCH(bool, isPublic);
    CSessionBase session;
    QVERIFY2(SessionTest::connect(session, fixture.url()), qPrintable(session.lastError()));
    QVERIFY(createSettingsTable(session));
    // The length is given because the zero byte would end a plain C string: 5 + 1 + 5 = 11 bytes,
    // where the constructor without a length would keep 5.
    const QByteArray first("first\0value", 11);

    QVERIFY2(session.setGlobalSettingsValue(key, first, isPublic), qPrintable(session.lastError()));
    StoredRow row = stored(fixture.checkConnection(), key);
    QVERIFY(row.found);
    QCOMPARE(row.value, first);
    // QCOMPARE takes a null and an empty QString as equal, so the null check has to stand apart: a
    // new row has an empty owner, not NULL.
    QVERIFY(!row.owner.isNull());
    QCOMPARE(row.owner.toString(), QString());
    QCOMPARE(row.editable.isNull(), !isPublic);
    if (isPublic)
        QCOMPARE(row.editable.toInt(), 1);

    // The same value again is a successful write, not a failed insert.
    QVERIFY2(session.setGlobalSettingsValue(key, first, isPublic), qPrintable(session.lastError()));

    // An existing row: only the value changes, whatever the public flag says now.
    QSqlQuery mark(fixture.checkConnection());
    // A new row gets an empty owner, so 'admin' marks this one: a later write that filled the
    // other columns again would be seen.
    mark.prepare(QStringLiteral("update quv_global_settings set owner = 'admin' where settings_key = ?"));
    mark.addBindValue(key);
    QVERIFY(mark.exec());
    // The flag is turned round on purpose: a row made public keeps is_gui_editable at 1 although
    // false is passed now, and a private one stays NULL.
    QVERIFY(session.setGlobalSettingsValue(key, QByteArray("second"), !isPublic));
    row = stored(fixture.checkConnection(), key);
    QCOMPARE(row.value, QByteArray("second"));
    QCOMPARE(row.owner.toString(), QStringLiteral("admin"));
    QCOMPARE(row.editable.isNull(), !isPublic);
    QCOMPARE(session.getGlobalSettingsValue(key), QByteArray("second"));
    QCOMPARE(SessionTest::rowCount(fixture.checkConnection(), QStringLiteral("quv_global_settings")), 1);
}

// The first writer holds its new row in an open transaction while a second writer on another
// connection writes the same key; once the first commits, the second must succeed too.
void tst_GlobalSettings::twoWritersOfANewKey()
{
    QUV_TEST_DATABASE(fixture);
    CSessionBase first;
    QVERIFY2(SessionTest::connect(first, fixture.url()), qPrintable(first.lastError()));
    QVERIFY(createSettingsTable(first));
    const QString key = QStringLiteral("SE_ShardDatabaseConnections");
    QVERIFY(first.beginTransaction());
    QVERIFY(first.setGlobalSettingsValue(key, QByteArray("from first")));

    // Atomic because the writer thread sets it while this thread polls it. secondOk and
    // secondError can be plain, as they are read after wait() has joined the thread.
    std::atomic_bool started{false};
    bool secondOk = false;
    QString secondError;
    QThread *writer = QThread::create([&]() {
        // A Qt database connection may be used just in the thread that made it, so the second
        // session is made, used and disconnected in here.
        CSessionBase second;
        if (!SessionTest::connect(second, fixture.url())) {
            secondError = second.lastError();
        } else {
            // Set before the write, as that call may block until the first transaction commits,
            // and the main thread commits after it has seen this flag.
            started = true;
            secondOk = second.setGlobalSettingsValue(key, QByteArray("from second"));
            secondError = second.lastError();
            second.dbDisconnect();
        }
        // Also reached when the connection failed, so that the main thread goes on to report
        // secondError instead of waiting for the flag in vain.
        started = true;
    });
    writer->start();
    QTRY_VERIFY(started.load());
    // Give the second writer time to reach the row the first one holds.
    QTest::qWait(200);
    QVERIFY(first.commitTransaction());
    QVERIFY(writer->wait(20000));
    delete writer;
    QVERIFY2(secondOk, qPrintable(secondError));
    QCOMPARE(first.getGlobalSettingsValue(key), QByteArray("from second"));
}

void tst_GlobalSettings::missingTable()
{
    QUV_TEST_DATABASE(fixture);
    CSessionBase session;
    QVERIFY2(SessionTest::connect(session, fixture.url()), qPrintable(session.lastError()));
    QByteArray value;
    QVERIFY(!session.getGlobalSettingsValue(QStringLiteral("k"), value));
    QVERIFY(!session.lastError().isEmpty());
    // Without this the error of the read would still be there, and the check after the write would
    // prove nothing about the write.
    session.clearLastError();
    QVERIFY(!session.setGlobalSettingsValue(QStringLiteral("k"), QByteArray("v")));
    QVERIFY(!session.lastError().isEmpty());
}

void tst_GlobalSettings::olderTableWidenedByUpdate_data()
{
    QTest::addColumn<QString>("engine");
    QTest::addColumn<bool>("bySession");
    for (const char *engine : {"sqlite", "postgresql"}) {
        QTest::addRow("%s: session update", engine) << QString::fromLatin1(engine) << true;
        QTest::addRow("%s: database layer update", engine) << QString::fromLatin1(engine) << false;
    }
}

// A database made before the table had owner and is_gui_editable: the ordinary update of the
// table from the catalogue adds them and keeps the rows, and a new key can then be written.
void tst_GlobalSettings::olderTableWidenedByUpdate()
{
    QUV_TEST_DATABASE(fixture);
    QFETCH(bool, bySession);
    CSessionBase session;
    QVERIFY2(SessionTest::connect(session, fixture.url()), qPrintable(session.lastError()));
    const DatabaseTable current = QUVServices::table(QStringLiteral("quv_global_settings"));
    const DatabaseTable older = SessionTest::olderGlobalSettingsTable();
    QVERIFY(session.driver()->updateTable(session.database(), older));
    QSqlQuery old(fixture.checkConnection());
    QVERIFY(old.prepare(QStringLiteral("insert into quv_global_settings (settings_key, settings_value) values (?, ?)")));
    old.addBindValue(QStringLiteral("kept"));
    old.addBindValue(QByteArray("old value"));
    QVERIFY(old.exec());
    // The older table has no place for all that a new row needs, so this write fails; the same key
    // goes in after the update below.
    QVERIFY(!session.setGlobalSettingsValue(QStringLiteral("new"), QByteArray("v")));

    if (bySession)
        QVERIFY2(session.updateDatabaseTable(current), qPrintable(session.lastError()));
    else
        QVERIFY(session.driver()->updateTable(session.database(), current));
    QVERIFY2(session.setGlobalSettingsValue(QStringLiteral("new"), QByteArray("v"), true), qPrintable(session.lastError()));
    const StoredRow row = stored(fixture.checkConnection(), QStringLiteral("new"));
    QCOMPARE(row.value, QByteArray("v"));
    QCOMPARE(row.editable.toInt(), 1);
    QCOMPARE(session.getGlobalSettingsValue(QStringLiteral("kept")), QByteArray("old value"));
}

QTEST_GUILESS_MAIN(tst_GlobalSettings)
#include "tst_globalsettings.moc"
