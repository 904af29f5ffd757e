/*
 * Checks the calls that session sources have in common, then the sink that gathers table names,
 * columns and record counts. The shared rules are data rows: each carries a function that gets a
 * bare source or builds its own, and the test asks only whether it returned true. The remaining
 * tests pin the class numbers, files that cannot be opened or are opened twice, and a source
 * pointer passed through a meta-object call.
 */
#include "databasesessionsource.h"
#include "datastreamsessionsource.h"
#include "statisticssessionsource.h"
#include "xmlsessionsource.h"
#include "zipsessionsource.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>

// The rules that every source shares, and the statistics sink.
class tst_SessionSource : public QObject
{
    Q_OBJECT
public:
    // Written by take() and compared in metaTypeCall(). It points to a local object of that test
    // and owns nothing.
    SessionSource *received = nullptr;
public slots:
    // Has to be a slot, since metaTypeCall() finds it by name at run time.
    void take(SessionSource *source) { received = source; }
private slots:
    void rootRules_data();
    void rootRules();
    void classTypes();
    void openLeavesOpenFile();
    void metaTypeCall();
    void statistics();
};

namespace {

// The abstract root as a caller meets it when a class does not override a call.
class PlainSource : public SessionSource
{
public:
    int classType() const override { return 1; }
};

} // namespace

using SourceCase = std::function<bool(SessionSource *)>;
// Lets a QVariant hold the function, which addColumn() and QFETCH depend on.
Q_DECLARE_METATYPE(SourceCase)

void tst_SessionSource::rootRules_data()
{
    QTest::addColumn<SourceCase>("check");
    QTest::newRow("unsaved position is 0") << SourceCase([](SessionSource *s) { return s->getSavedPosition(QStringLiteral("t")) == 0; });
    QTest::newRow("root accepts no rows") << SourceCase([](SessionSource *s) { return !s->addEntry({1, 2}); });
    QTest::newRow("root setColumns stores, true") << SourceCase([](SessionSource *s) {
        return s->setColumns({QStringLiteral("id")}) && s->columns() == QStringList{QStringLiteral("id")};
    });
    QTest::newRow("root readTables clears hasIndex") << SourceCase([](SessionSource *s) {
        // Starts as true, so the check fails if the root leaves the argument untouched.
        bool hasIndex = true;
        return s->readTables(1, 133042, hasIndex).isEmpty() && !hasIndex;
    });
    QTest::newRow("root flush is true") << SourceCase([](SessionSource *s) { return s->flush(); });
    // Ignores the source passed in and builds two sinks without a file. After a save both still
    // answer 0, the same as for a name never saved.
    QTest::newRow("non-file sink stores 0") << SourceCase([](SessionSource *) {
        StatisticsSessionSource stats;
        stats.savePosition(QStringLiteral("t"));
        DatabaseSessionSource sink(QSqlDatabase(), nullptr);
        sink.savePosition(QStringLiteral("t"));
        return stats.getSavedPosition(QStringLiteral("t")) == 0 && sink.getSavedPosition(QStringLiteral("t")) == 0;
    });
    // The write between the two saves moves the position, so a source that kept the first value
    // would not match. Asking for a position above 0 rules out a match of two zeros.
    QTest::newRow("second save wins") << SourceCase([](SessionSource *) {
        // Declared before the file, so the file object is gone before the directory is removed.
        QTemporaryDir dir;
        DataStreamSessionSource file(dir.filePath(QStringLiteral("b.bak")));
        if (!file.open(QIODevice::WriteOnly))
            return false;
        file.savePosition(QStringLiteral("t"));
        file.writeBackupType(QStringLiteral("QUV_client_database_backup"));
        file.savePosition(QStringLiteral("t"));
        const bool ok = file.getSavedPosition(QStringLiteral("t")) == file.position() && file.position() > 0;
        return file.close() && ok;
    });
}

void tst_SessionSource::rootRules()
{
    QFETCH(SourceCase, check);
    // A new source for each row keeps the columns stored by one row from reaching the next.
    PlainSource source;
    QVERIFY(check(&source));
}

void tst_SessionSource::classTypes()
{
    QCOMPARE(FileSessionSource(QStringLiteral("/nonexistent/x")).classType(), 10001);
    QCOMPARE(DataStreamSessionSource().classType(), 1001);
    QCOMPARE(DatabaseSessionSource(QString()).classType(), 1002);
    QCOMPARE(StatisticsSessionSource().classType(), 1005);
    QCOMPARE(XmlSessionSource().classType(), 1006);
    QCOMPARE(ZipSessionSource().classType(), 1007);
    // Without a file name open() fails, yet size and name still answer, with 0 and an empty
    // string.
    FileSessionSource noFile;
    QVERIFY(!noFile.open(QIODevice::ReadOnly));
    QCOMPARE(noFile.fileSize(), qint64(0));
    QCOMPARE(noFile.fileName(), QString());
    // The directory itself is missing, so open() has to fail and leave a text in lastError().
    FileSessionSource missing(QStringLiteral("/nonexistent/dir/x.bak"));
    QVERIFY(!missing.open(QIODevice::ReadOnly));
    QVERIFY(!missing.lastError().isEmpty());
}

// A second open neither reopens (which would truncate) nor moves the file.
void tst_SessionSource::openLeavesOpenFile()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("b.bak"));
    DataStreamSessionSource source(path);
    QVERIFY(source.open(QIODevice::WriteOnly));
    source.writeBackupType(QStringLiteral("QUV_client_database_backup"));
    QVERIFY(source.flush());
    const qint64 position = source.position();
    QVERIFY(source.open(QIODevice::WriteOnly));
    QCOMPARE(source.position(), position);
    QVERIFY(source.close());
    // Read after close(), when nothing is left in a buffer. The size equals the position only if
    // the second open cut nothing off.
    QCOMPARE(QFileInfo(path).size(), position);
}

void tst_SessionSource::metaTypeCall()
{
    StatisticsSessionSource source;
    QVERIFY(QMetaType::type("SessionSource*") != QMetaType::UnknownType);
    // A direct connection runs take() before invokeMethod() returns, so the pointer can be
    // compared at once.
    QVERIFY(QMetaObject::invokeMethod(this, "take", Qt::DirectConnection, Q_ARG(SessionSource *, &source)));
    QCOMPARE(received, &source);
}

// Describes quv_a twice with quv_b in between, to show what a second description replaces.
void tst_SessionSource::statistics()
{
    StatisticsSessionSource stats;
    DatabaseTable first(QStringLiteral("quv_a"));
    first.addDatabaseField(DatabaseField(QStringLiteral("id"), QVariant::String, 40));
    DatabaseTable later(QStringLiteral("quv_a"));
    later.addDatabaseField(DatabaseField(QStringLiteral("id"), QVariant::String, 80));

    stats.setVersion(133042);
    stats.setTableName(QStringLiteral("quv_a"));
    stats.setDatabaseTable(first);
    stats.setRecordsCount(5);
    QVERIFY(stats.setColumns({QStringLiteral("id")}));
    QVERIFY(stats.addEntry({1}));
    QVERIFY(stats.addEntry({2}));
    stats.setTableName(QStringLiteral("quv_b"));
    QVERIFY(stats.setColumns({QStringLiteral("x")}));
    QVERIFY(stats.addEntry({1}));
    QVERIFY(stats.addEntry({2}));
    stats.setTableName(QStringLiteral("quv_a"));
    stats.setDatabaseTable(later);
    stats.setRecordsCount(12);
    QVERIFY(stats.setColumns({QStringLiteral("id"), QStringLiteral("name")}));

    // Each setTableName() adds an item in call order, so quv_a is listed twice.
    QCOMPARE(stats.tables(), (QStringList{QStringLiteral("quv_a"), QStringLiteral("quv_b"), QStringLiteral("quv_a")}));
    QCOMPARE(stats.table(QStringLiteral("quv_a")), later);
    QCOMPARE(stats.columns(QStringLiteral("quv_a")), (QStringList{QStringLiteral("id"), QStringLiteral("name")}));
    // quv_a stood at 5 plus two rows, 7, until the second setRecordsCount() put 12 in its place.
    QCOMPARE(stats.recordsCount(QStringLiteral("quv_a")), 12);
    // No count was set for quv_b, so the 2 comes from its rows alone.
    QCOMPARE(stats.recordsCount(QStringLiteral("quv_b")), 2);
    // Without a name the expected count is that of quv_a, the table set last. A sum over the
    // tables would be 14.
    QCOMPARE(stats.recordsCount(), 12);
    QCOMPARE(stats.recordsCount(QStringLiteral("quv_none")), 0);
    QCOMPARE(stats.table(QStringLiteral("quv_none")), DatabaseTable());
    QCOMPARE(stats.version(), 133042);

    // A count set and the rows then added add up.
    StatisticsSessionSource both;
    both.setTableName(QStringLiteral("t"));
    both.setRecordsCount(5);
    // Rows without values count as well: 5 + 1 + 1 = 7.
    both.addEntry({});
    both.addEntry({});
    QCOMPARE(both.recordsCount(QStringLiteral("t")), 7);
}

QTEST_GUILESS_MAIN(tst_SessionSource)
#include "tst_sessionsource.moc"
