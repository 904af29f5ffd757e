// The run report: its levels, its text, one file per run and the keep count.
#include "reportlogger.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

// ReportLogger is used through static calls and keeps its state between them. cleanup runs after
// each test function and each data row, so warnings, errors and text of one row do not reach the
// next.
class tst_ReportLogger : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void cleanup() { ReportLogger::clear(); }
    void levels_data();
    void levels();
    void file();
    void keepCount_data();
    void keepCount();
};

void tst_ReportLogger::levels_data()
{
    // In these lists 0 is a plain message, 1 a warning and 2 an error. The rows show that a later
    // message does not take a flag back and that an error does not count as a warning.
    QTest::addColumn<QList<int>>("levels");
    QTest::addColumn<bool>("warnings");
    QTest::addColumn<bool>("errors");
    QTest::newRow("messages") << QList<int>{0, 0} << false << false;
    QTest::newRow("warning") << QList<int>{0, 1} << true << false;
    QTest::newRow("error") << QList<int>{2, 0} << false << true;
    QTest::newRow("both") << QList<int>{1, 2} << true << true;
}

void tst_ReportLogger::levels()
{
    QFETCH(QList<int>, levels);
    for (int level : levels)
        ReportLogger::log(level, QStringLiteral("line"));
    QTEST(ReportLogger::hasWarnings(), "warnings");
    QTEST(ReportLogger::hasErrors(), "errors");
}

// Lines before init belong to the run as well; line ends of a text do not double.
void tst_ReportLogger::file()
{
    QTemporaryDir dir;
    // Logged before init has named a file, so the logger must hold it back and write it ahead of
    // the head line.
    ReportLogger::log(ReportLogger::Message, QStringLiteral("early"));
    QVERIFY(ReportLogger::init(dir.filePath(QStringLiteral("reports")), 0, QStringLiteral("head")));
    ReportLogger::log(ReportLogger::Warning, QStringLiteral("careful"));
    ReportLogger::log(ReportLogger::Error, QStringLiteral("broken"));
    ReportLogger::log(ReportLogger::Message, QStringLiteral("Program finished.\r\n"));
    // Only warnings and errors get a prefix, and the "\r\n" that ends the last text becomes a
    // single "\n".
    const QString expected = QStringLiteral("early\nhead\nWarning: careful\nError: broken\nProgram finished.\n");
    QCOMPARE(ReportLogger::report(), expected);
    const QString name = QFileInfo(ReportLogger::reportFile()).fileName();
    // The name holds date, time to the millisecond and a further number.
    QVERIFY2(QRegularExpression(QStringLiteral("^report_\\d{4}-\\d\\d-\\d\\d_\\d\\d-\\d\\d-\\d\\d-\\d{3}_\\d+\\.txt$"))
                 .match(name).hasMatch(), qPrintable(name));
    // The file is read while the logger is still in use, so each line must have reached it by now.
    QFile file(ReportLogger::reportFile());
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(QString::fromUtf8(file.readAll()), expected);
}

void tst_ReportLogger::keepCount_data()
{
    QTest::addColumn<int>("keep");
    QTest::addColumn<QStringList>("left");   // of the older reports
    const QStringList older{"report_2020-01-01_00-00-00-000_1.txt", "report_2021-01-01_00-00-00-000_1.txt",
                            "report_2022-01-01_00-00-00-000_1.txt"};
    // 0 switches the limit off. Otherwise the new report counts too: keeping three leaves 2021,
    // 2022 and the new one, and keeping one removes all the older ones.
    QTest::newRow("keep all") << 0 << older;
    QTest::newRow("keep three") << 3 << QStringList(older.mid(1));
    QTest::newRow("keep one") << 1 << QStringList();
    QTest::newRow("more than there are") << 10 << older;
}

void tst_ReportLogger::keepCount()
{
    QFETCH(int, keep);
    QFETCH(QStringList, left);
    QTemporaryDir dir;
    for (const char *name : {"report_2020-01-01_00-00-00-000_1.txt", "report_2021-01-01_00-00-00-000_1.txt",
                             "report_2022-01-01_00-00-00-000_1.txt", "notes.txt"}) {
        QFile file(dir.filePath(QLatin1String(name)));
        QVERIFY(file.open(QIODevice::WriteOnly));
    }
    QVERIFY(ReportLogger::init(dir.path(), keep, QString()));
    // The list is sorted by name, and the new report comes last because its date is later than
    // those of the prepared files.
    QStringList expected = left;
    expected << QFileInfo(ReportLogger::reportFile()).fileName();
    QCOMPARE(QDir(dir.path()).entryList({QStringLiteral("report_*.txt")}, QDir::Files, QDir::Name), expected);
    // Clearing up may touch only reports, so a foreign file in the same folder has to survive.
    QVERIFY(QFile::exists(dir.filePath(QStringLiteral("notes.txt"))));
}

QTEST_GUILESS_MAIN(tst_ReportLogger)
#include "tst_reportlogger.moc"
