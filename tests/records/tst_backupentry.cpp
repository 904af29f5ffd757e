/*
 * Checks the XML document that describes a database backup, and access to the entry's fields by
 * name. An entry is filled through setters, serialized, and compared either byte for byte, line by
 * line, or after parsing with an ordinary XML reader. The byte checks pin the layout, and the
 * parsing checks show that escaping can be reversed.
 */
#include "backupentry.h"

#include <QDomDocument>
#include <QtTest>

class TestBackupEntry : public QObject
{
    Q_OBJECT
private slots:
    void emptyDocument();
    void fullDocument();
    void durations_data();
    void durations();
    void properties();
};

void TestBackupEntry::emptyDocument()
{
    // A default entry still writes its elements, empty or zero. The comparison is exact, so single
    // quotes, line ends and the flat indentation inside Duration are part of the format.
    const QByteArray expected = "<?xml version='1.0' encoding='UTF-8'?>\n"
                                "<DatabaseBackup>\n"
                                "  <Date></Date>\n"
                                "  <Action>undefined</Action>\n"
                                "  <Status>0</Status>\n"
                                "  <Description></Description>\n"
                                "  <FileName size='0'></FileName>\n"
                                "  <User id=''></User>\n"
                                "  <Duration>\n"
                                "  <Days>0</Days>\n"
                                "  <Hours>0</Hours>\n"
                                "  <Minutes>0</Minutes>\n"
                                "  <Seconds>0</Seconds>\n"
                                "  </Duration>\n"
                                "  <IncrementalDependencies>\n"
                                "  </IncrementalDependencies>\n"
                                "</DatabaseBackup>\n";
    QCOMPARE(CBackupEntry().serialize(), expected);
}

void TestBackupEntry::fullDocument()
{
    CBackupEntry entry;
    entry.setAction(CBackupEntry::IncrementalBackup);
    entry.setStatus(CBackupEntry::Failed);
    entry.setActionDate(QDateTime(QDate(2026, 1, 2), QTime(3, 4, 5), Qt::UTC));
    // The name holds characters that have to be escaped in XML text. The user id below holds an
    // apostrophe, which would end its single-quoted attribute if written raw.
    entry.setFileName(QStringLiteral("backup & <copy>.zip"));
    entry.setFileSize(12345);
    entry.setUserId(QStringLiteral("o'neil"));
    entry.setUserName(QStringLiteral("O'Neil"));
    entry.setDescription(QStringLiteral("disk full"));
    entry.addIncrementalDependency(QStringLiteral("a.inc"), 3, 100, QDateTime(QDate(2026, 1, 1), QTime(0, 0), Qt::UTC));
    // The second overload takes a ready object. Its invalid date must come out as an empty
    // attribute, not be left out.
    entry.addIncrementalDependency(CIncrementalDependency(QStringLiteral("b&.inc"), 4, 200, QDateTime()));

    const QByteArray text = entry.serialize();
    // The text must begin with the XML declaration itself, without a UTF-8 byte order mark.
    QVERIFY(!text.startsWith("\xEF\xBB\xBF"));
    const QList<QByteArray> lines = text.split('\n');
    QCOMPARE(lines.at(2), QByteArray("  <Date>2026-01-02T03:04:05Z</Date>"));
    QCOMPARE(lines.at(3), QByteArray("  <Action>incremental_backup</Action>"));
    QCOMPARE(lines.at(6), QByteArray("  <FileName size='12345'>backup &amp; &lt;copy&gt;.zip</FileName>"));
    QCOMPARE(lines.at(7), QByteArray("  <User id='o&apos;neil'>O&apos;Neil</User>"));
    QCOMPARE(lines.at(15), QByteArray("\t  <File count='3' size='100' date='2026-01-01T00:00:00Z' >a.inc</File>"));
    QCOMPARE(lines.at(16), QByteArray("\t  <File count='4' size='200' date='' >b&amp;.inc</File>"));
    QCOMPARE(lines.at(17), QByteArray("  </IncrementalDependencies>"));

    // The document must stay readable by an ordinary XML parser, whatever the names hold.
    QDomDocument doc;
    QString error;
    QVERIFY2(doc.setContent(text, &error), qPrintable(error));
    QCOMPARE(doc.documentElement().firstChildElement("FileName").text(), QStringLiteral("backup & <copy>.zip"));
    QCOMPARE(doc.documentElement().firstChildElement("IncrementalDependencies").elementsByTagName("File").size(), 2);
}

void TestBackupEntry::durations_data()
{
    QTest::addColumn<int>("ms");
    QTest::addColumn<QString>("parts");
    // That is 90061500 ms: one day, hour, minute and second, with the remaining 500 ms dropped.
    QTest::newRow("d h m s and ms") << (86400 + 3600 + 60 + 1) * 1000 + 500 << "1 1 1 1";
    // Seconds are cut off, not rounded, so 999 ms counts as zero.
    QTest::newRow("under a second") << 999 << "0 0 0 0";
    QTest::newRow("59 minutes 59 s") << 3599 * 1000 << "0 0 59 59";
}

void TestBackupEntry::durations()
{
    QFETCH(int, ms);
    QFETCH(QString, parts);
    CBackupEntry entry;
    entry.setDuration(ms);
    QDomDocument doc;
    QVERIFY(doc.setContent(entry.serialize()));
    const QDomElement duration = doc.documentElement().firstChildElement("Duration");
    QStringList got;
    // The order of these names must match the order of the numbers in the expected text.
    for (const char *name : {"Days", "Hours", "Minutes", "Seconds"})
        got << duration.firstChildElement(name).text();
    QCOMPARE(got.join(' '), parts);
}

void TestBackupEntry::properties()
{
    CBackupEntry entry;
    // A numeric string is accepted and converted to the action with that value.
    QVERIFY(entry.setProperty("action", QStringLiteral("2")));
    QCOMPARE(entry.actionName(), QStringLiteral("incremental_backup"));
    QCOMPARE(CBackupEntry::actionToName(CBackupEntry::FullBackup), QStringLiteral("full_backup"));
    QCOMPARE(CBackupEntry::actionToName(CBackupEntry::Restore), QStringLiteral("restore"));
    QVERIFY(entry.setProperty("details", QByteArray("x")));
    QCOMPARE(entry.property("details").toByteArray(), QByteArray("x"));
    // Duration has a setter but cannot be reached by name: reading gives an invalid variant and
    // writing returns false, with a warning for each.
    QTest::ignoreMessage(QtWarningMsg, "CBackupEntry::property(): no property 'duration'");
    QVERIFY(!entry.property("duration").isValid());
    QTest::ignoreMessage(QtWarningMsg, "CBackupEntry::setProperty(): no property 'duration'");
    QVERIFY(!entry.setProperty("duration", 5));

    CBackupEntry copy = entry;
    QVERIFY(copy == entry);
    // Changing the copy must leave the original alone, whose status is still the default, Success.
    copy.setStatus(CBackupEntry::Failed);
    QVERIFY(copy != entry);
    QCOMPARE(entry.status(), CBackupEntry::Success);
}

QTEST_GUILESS_MAIN(TestBackupEntry)
#include "tst_backupentry.moc"
