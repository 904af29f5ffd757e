/*
 * Tests the helpers that read and write whole files, against real files and with most weight on
 * failures and permissions. A write must either replace the content completely or leave the old
 * file as it was, with no temporary file beside it. The secret variants must give exact modes
 * whatever the process umask is. The tests share one temporary folder, so each uses file names of
 * its own.
 */
#include "fileio.h"
#include "filesizelimit.h"

#include <QtTest>

#include <sys/stat.h>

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
        // The size is given because a C string would end at the zero byte; the four bytes are a,
        // 0, b and 0xff.
        QTest::newRow("binary with zero bytes") << QByteArray("a\0b\xff", 4);
    }

    void readAll()
    {
        QFETCH(QByteArray, content);
        const QString path = m_dir.filePath("read.bin");
        QVERIFY(fileWriteAll(path, content));
        bool ok = false;
        QCOMPARE(fileReadAll(path, &ok), content);
        // An empty file and a failed read both give an empty array, so only this flag tells them
        // apart.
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
        // filePath() would turn an empty name into the folder itself, which is the row before, so
        // the empty path is passed on unchanged. The flag starts as true to prove that a failure
        // clears it.
        QVERIFY(fileReadAll(path.isEmpty() ? path : m_dir.filePath(path), &ok).isEmpty());
        QVERIFY(!ok);
    }

    void writeReplaces()
    {
        const QString path = m_dir.filePath("replace.txt");
        QVERIFY(fileWriteAll(path, "a much longer first content"));
        // The second content is shorter, so a write that did not truncate would leave the tail of
        // the first.
        QVERIFY(fileWriteAll(path, "short"));
        QCOMPARE(fileReadAll(path), QByteArray("short"));
    }

    void writeFailures()
    {
        QVERIFY(!fileWriteAll(m_dir.filePath("no/such/folder/x"), "x"));
        QVERIFY(!fileWriteAll(m_dir.path(), "x"));
    }

    // A write that runs out of space must report false and leave the old content whole, also
    // when the content fits the write buffer and reaches the disk only at the end.
    void shortWriteKeepsOldFile_data()
    {
        QTest::addColumn<int>("size");
        QTest::newRow("beyond the buffer") << 100000;
        QTest::newRow("within the buffer") << 3000;
    }

    void shortWriteKeepsOldFile()
    {
        QFETCH(int, size);
        const QString path = m_dir.filePath("full.txt");
        QVERIFY(fileWriteAll(path, "old content"));
        {
            // Both sizes, 100000 and 3000, lie above this limit. The braces end it before the file
            // is read back.
            QuvTest::FileSizeLimit limit(1000);
            QVERIFY(!fileWriteAll(path, QByteArray(size, 'x')));
        }
        QCOMPARE(fileReadAll(path), QByteArray("old content"));
        // The pattern also matches longer names that start with full.txt, hidden or not, so a
        // leftover temporary file would show up.
        QCOMPARE(QDir(m_dir.path()).entryList({"full.txt*"}, QDir::Files | QDir::Hidden), QStringList{"full.txt"});
    }

    // Secret files are the owner's whatever the umask; a replaced one keeps owner and group
    // bits and loses those of others.
    void secretModes_data()
    {
        QTest::addColumn<int>("existing");   // -1: no file yet
        QTest::addColumn<int>("umask");
        QTest::addColumn<int>("mode");
        QTest::newRow("new, umask 0") << -1 << 0 << 0600;
        QTest::newRow("new, umask 022") << -1 << 022 << 0600;
        // The expected modes follow (existing & 0040) | 0600: 0644 and 0666 become 0640, so the
        // group keeps reading but not writing, and 0400 becomes 0600.
        QTest::newRow("replaced 0644") << 0644 << 0 << 0640;
        QTest::newRow("replaced 0666") << 0666 << 0 << 0640;
        QTest::newRow("replaced 0640 with the group") << 0640 << 0 << 0640;
        QTest::newRow("replaced 0400") << 0400 << 0 << 0600;
    }

    void secretModes()
    {
        QFETCH(int, existing);
        QFETCH(int, umask);
        QFETCH(int, mode);
        const QString path = m_dir.filePath(QStringLiteral("secret-%1.ini").arg(QTest::currentDataTag()));
        if (existing >= 0) {
            QVERIFY(fileWriteAll(path, "old"));
            QVERIFY(::chmod(QFile::encodeName(path).constData(), mode_t(existing)) == 0);
        }
        // The umask belongs to the whole process. It is put back before any check, because a
        // failing QVERIFY returns at once and would leave it set for later tests.
        const mode_t saved = ::umask(mode_t(umask));
        const bool written = fileWriteSecret(path, "password = {enc}x\n");
        ::umask(saved);
        QVERIFY(written);
        QCOMPARE(fileReadAll(path), QByteArray("password = {enc}x\n"));
        struct stat info {};
        QCOMPARE(::stat(QFile::encodeName(path).constData(), &info), 0);
        // The mask drops the file type but keeps the setuid, setgid and sticky bits, so none of
        // those may be set either.
        QCOMPARE(int(info.st_mode & 07777), mode);
    }

    void createSecret()
    {
        const QString path = m_dir.filePath("created.txt");
        const mode_t saved = ::umask(0);
        const bool created = fileCreateSecret(path, "token");
        ::umask(saved);
        QVERIFY(created);
        struct stat info {};
        QCOMPARE(::stat(QFile::encodeName(path).constData(), &info), 0);
        QCOMPARE(int(info.st_mode & 07777), 0600);
        // An existing file, or a link to one, is never replaced.
        QVERIFY(!fileCreateSecret(path, "other"));
        QCOMPARE(fileReadAll(path), QByteArray("token"));
        const QString link = m_dir.filePath("created-link.txt");
        // The link points to nothing, so an existence test that follows links would report no
        // file. Creation must still be refused, and must not create the target through the link.
        QVERIFY(QFile::link(m_dir.filePath("nowhere.txt"), link));
        QVERIFY(!fileCreateSecret(link, "other"));
        QVERIFY(!QFileInfo::exists(m_dir.filePath("nowhere.txt")));
        QCOMPARE(QDir(m_dir.path()).entryList({".created*"}, QDir::Files | QDir::Hidden), QStringList());
    }
};

QTEST_GUILESS_MAIN(tst_FileIo)
#include "tst_fileio.moc"
