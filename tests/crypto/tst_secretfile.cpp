/*
 * Checks reading and creating secret files against real files and real permission bits in a
 * temporary folder. The reading test takes a mode and an expected status from each row, sets up
 * the path to match, and judges status, content and error text together. The creating tests read
 * their file back through SecretFile::read, so they also show that a created file meets the
 * reader's own demands. Every test function, and every row, has its own folder, so no order
 * between them matters.
 */
#include "secretfile.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

// Secret files: only a regular file closed to group and others is read, and a new one is made
// closed before anything is written, never over an existing file.
class tst_SecretFile : public QObject
{
    Q_OBJECT
private slots:
    void read_data();
    void read();
    void createNew();
    void createKeepsExisting();
};

// Needed for the status column, whose values are stored in a QVariant.
Q_DECLARE_METATYPE(SecretFile::Status)

void tst_SecretFile::read_data()
{
    QTest::addColumn<int>("mode");      // -1: no file, -2: a folder
    QTest::addColumn<SecretFile::Status>("status");
    QTest::newRow("missing") << -1 << SecretFile::Missing;
    QTest::newRow("owner only") << 0600 << SecretFile::Ok;
    QTest::newRow("owner read only") << 0400 << SecretFile::Ok;
    QTest::newRow("group may read") << 0640 << SecretFile::Refused;
    QTest::newRow("others may read") << 0604 << SecretFile::Refused;
    QTest::newRow("group may write") << 0620 << SecretFile::Refused;
    QTest::newRow("folder") << -2 << SecretFile::Refused;
}

void tst_SecretFile::read()
{
    QFETCH(int, mode);
    QFETCH(SecretFile::Status, status);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("secret"));
    if (mode == -2) {
        QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("secret")));
    } else if (mode >= 0) {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("the secret\n");
        f.close();
        // The mode is set after writing because the one given by open depends on the umask, and a
        // 0400 file could not be opened for writing by an ordinary user.
        QCOMPARE(::chmod(QFile::encodeName(path).constData(), mode_t(mode)), 0);
    }
    // Filled beforehand, so the comparison below shows that a failed read empties the buffer
    // instead of leaving old bytes in it.
    QByteArray content("left over");
    QString error;
    QCOMPARE(SecretFile::read(path, &content, &error), status);
    QCOMPARE(content, status == SecretFile::Ok ? QByteArray("the secret\n") : QByteArray());
    // A missing file is reported by status alone; only a refusal comes with a message.
    QCOMPARE(error.isEmpty(), status == SecretFile::Ok || status == SecretFile::Missing);
    QVERIFY(!error.contains(QStringLiteral("the secret")));
}

void tst_SecretFile::createNew()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("new"));
    QVERIFY(SecretFile::create(path, "fresh"));
    struct stat st;
    QCOMPARE(::stat(QFile::encodeName(path).constData(), &st), 0);
    // The mask drops the file type and keeps set-id and sticky bits: 0100600 becomes 0600, and any
    // extra bit would fail.
    QCOMPARE(int(st.st_mode & 07777), 0600);
    QByteArray content;
    QCOMPARE(SecretFile::read(path, &content), SecretFile::Ok);
    QCOMPARE(content, QByteArray("fresh"));
    QString error;
    // The parent folders do not exist, and create reports that instead of making them.
    QVERIFY(!SecretFile::create(dir.filePath(QStringLiteral("no/such/folder/file")), "x", &error));
    QVERIFY(!error.isEmpty());
}

void tst_SecretFile::createKeepsExisting()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("kept"));
    QVERIFY(SecretFile::create(path, "first"));
    QString error;
    QVERIFY(!SecretFile::create(path, "second", &error));
    QVERIFY(!error.isEmpty());
    QByteArray content;
    QCOMPARE(SecretFile::read(path, &content), SecretFile::Ok);
    QCOMPARE(content, QByteArray("first"));
}

QTEST_GUILESS_MAIN(tst_SecretFile)
#include "tst_secretfile.moc"
