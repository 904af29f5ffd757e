// Fresh ids, MIME types from names, and the private per-process subfolders of tempDir().
#include "generateid.h"
#include "mimetype.h"
#include "privatetempdir.h"
#include "tempdir.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

namespace {

// Permission bits of the path itself: lstat() does not follow a link. The -1 for a failure can
// never equal a real mode.
int modeOf(const QString &path)
{
    struct stat st;
    return lstat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 0777) : -1;
}

} // namespace

class tst_HelperIds : public QObject
{
    Q_OBJECT
private slots:
    void init()
    {
        m_dir.reset(new QTemporaryDir);
        QVERIFY(m_dir->isValid());
        // Points tempDir() at a fresh folder for each test, so that modes changed by one test
        // cannot reach the next.
        qputenv("TMPDIR", QFile::encodeName(m_dir->path()));
    }
    void cleanup()
    {
        // The variable goes first, so it never names a folder that has been deleted.
        qunsetenv("TMPDIR");
        m_dir.reset();
    }

    void privateSubfolders()
    {
        const QString sub = makePrivateTempSubdir(QStringLiteral("proxy-"));
        QVERIFY(sub.startsWith(tempDir() + QStringLiteral("/proxy-")));
        QVERIFY(!tempDir().isEmpty() && tempDir().startsWith(m_dir->path()));
        QCOMPARE(modeOf(sub), 0700);
        QVERIFY(makePrivateTempSubdir(QStringLiteral("proxy-")) != sub);
    }

    void noSubfolderInARefusedFolder()
    {
        // This call makes sure that the folder exists before its mode is changed. Opened to
        // everybody with 0777, it must then be refused, and the helper returns an empty path.
        QVERIFY(!tempDir().isEmpty());
        QCOMPARE(chmod(QFile::encodeName(tempDir()).constData(), 0777), 0);
        // Has to be announced before the call that warns; the test also fails if the warning does
        // not come.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^tempDir: refused")));
        QCOMPARE(makePrivateTempSubdir(QStringLiteral("x-")), QString());
    }

    void idsAreFreshHex()
    {
        const QString a = generateIdSha1();
        const QString b = generateIdSha1();
        // SHA-1 has 160 bits, which makes 40 hex digits of 4 bits.
        QVERIFY(QRegularExpression(QStringLiteral("^[0-9a-f]{40}$")).match(a).hasMatch());
        QVERIFY(a != b);
    }

    void mimeFromTheNameAlone_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("mime");
        // None of these files is created, so the type can come only from the name; an unknown
        // ending falls back to the general binary type.
        QTest::newRow("html") << "/app/index.html" << "text/html";
        QTest::newRow("script") << "quvmobile.js" << "application/javascript";
        QTest::newRow("unknown") << "/x/file.nothing" << "application/octet-stream";
    }
    void mimeFromTheNameAlone()
    {
        QFETCH(QString, name);
        QFETCH(QString, mime);
        QCOMPARE(MimeType::mimeFromFileName(name), mime);
    }

private:
    QScopedPointer<QTemporaryDir> m_dir;
};

QTEST_MAIN(tst_HelperIds)
#include "tst_helperids.moc"
