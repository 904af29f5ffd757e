#include "fileio.h"
#include "filesizelimit.h"

#include <QtTest>

class tst_FileIo : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;

private slots:
    void readAll_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::newRow("empty file") << QByteArray("");
        QTest::newRow("text") << QByteArray("line\n");
        QTest::newRow("binary with zero bytes") << QByteArray("a\0b\xff", 4);
    }

    void readAll()
    {
        QFETCH(QByteArray, content);
        const QString path = m_dir.filePath("read.bin");
        QVERIFY(fileWriteAll(path, content));
        bool ok = false;
        QCOMPARE(fileReadAll(path, &ok), content);
        QVERIFY(ok);
    }

    void readFailures_data()
    {
        QTest::addColumn<QString>("path");
        QTest::newRow("missing") << "missing.bin";
        QTest::newRow("folder") << ".";
        QTest::newRow("no name") << QString();
    }

    void readFailures()
    {
        QFETCH(QString, path);
        bool ok = true;
        QVERIFY(fileReadAll(path.isEmpty() ? path : m_dir.filePath(path), &ok).isEmpty());
        QVERIFY(!ok);
    }

    void writeReplaces()
    {
        const QString path = m_dir.filePath("replace.txt");
        QVERIFY(fileWriteAll(path, "a much longer first content"));
        QVERIFY(fileWriteAll(path, "short"));
        QCOMPARE(fileReadAll(path), QByteArray("short"));
    }

    void writeFailures()
    {
        QVERIFY(!fileWriteAll(m_dir.filePath("no/such/folder/x"), "x"));
        QVERIFY(!fileWriteAll(m_dir.path(), "x"));
    }

    // A write that runs out of space must report false and leave the old content whole.
    void shortWriteKeepsOldFile()
    {
        const QString path = m_dir.filePath("full.txt");
        QVERIFY(fileWriteAll(path, "old content"));
        {
            QuvTest::FileSizeLimit limit(1000);
            QVERIFY(!fileWriteAll(path, QByteArray(100000, 'x')));
        }
        QCOMPARE(fileReadAll(path), QByteArray("old content"));
        QCOMPARE(QDir(m_dir.path()).entryList({"full.txt*"}, QDir::Files | QDir::Hidden), QStringList{"full.txt"});
    }
};

QTEST_GUILESS_MAIN(tst_FileIo)
#include "tst_fileio.moc"
