#include "generateid.h"
#include "mimetype.h"
#include "tempdir.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

namespace {

int modeOf(const QString &path)
{
    struct stat st;
    return lstat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 0777) : -1;
}

} // namespace

class tst_TempDir : public QObject
{
    Q_OBJECT
private slots:
    // A fresh system folder per test, named by TMPDIR as the system names it.
    void init()
    {
        m_dir.reset(new QTemporaryDir);
        QVERIFY(m_dir->isValid());
        qputenv("TMPDIR", QFile::encodeName(m_dir->path()));
    }
    void cleanup()
    {
        qunsetenv("TMPDIR");
        m_dir.reset();
    }

    void ownFolderUnderTheSystemFolder()
    {
        const QString dir = tempDir();
        QCOMPARE(dir, m_dir->path() + QStringLiteral("/quv-") + QString::number(geteuid()));
        QCOMPARE(modeOf(dir), 0700);
        const QString sub = makePrivateTempSubdir(QStringLiteral("proxy-"));
        QVERIFY(sub.startsWith(dir + QStringLiteral("/proxy-")));
        QCOMPARE(modeOf(sub), 0700);
        QVERIFY(makePrivateTempSubdir(QStringLiteral("proxy-")) != sub);
    }

    void refusedWhenNotPrivate_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("a link to another folder") << "link";
        QTest::newRow("open to others") << "open";
    }
    void refusedWhenNotPrivate()
    {
        QFETCH(QString, kind);
        const QString name = m_dir->path() + QStringLiteral("/quv-") + QString::number(geteuid());
        if (kind == QLatin1String("link")) {
            QVERIFY(QDir().mkpath(m_dir->path() + QStringLiteral("/elsewhere")));
            QVERIFY(QFile::link(m_dir->path() + QStringLiteral("/elsewhere"), name));
        } else {
            QVERIFY(QDir().mkpath(name));
            QCOMPARE(chmod(QFile::encodeName(name).constData(), 0777), 0);
        }
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^tempDir: refused")));
        QCOMPARE(tempDir(), QString());
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^tempDir: refused")));
        QCOMPARE(makePrivateTempSubdir(QStringLiteral("x-")), QString());
    }

    void idsAreFreshHex()
    {
        const QString a = generateIdSha1();
        const QString b = generateIdSha1();
        QVERIFY(QRegularExpression(QStringLiteral("^[0-9a-f]{40}$")).match(a).hasMatch());
        QVERIFY(a != b);
    }

    void mimeFromTheNameAlone_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("mime");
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

QTEST_MAIN(tst_TempDir)
#include "tst_tempdir.moc"
