// The user's own temporary folder: made private, refused when someone else could have made it.
#include "tempdir.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

// Each row prepares something at the path that tempDir will want to use, calls it and expects
// either that path or an empty string.
class tst_TempDir : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void folder_data();
    void folder();
};

void tst_TempDir::folder_data()
{
    QTest::addColumn<QString>("prepared");   // what is at the path beforehand
    QTest::addColumn<bool>("accepted");
    QTest::newRow("nothing") << "none" << true;
    QTest::newRow("own private folder") << "private" << true;
    QTest::newRow("folder open to others") << "open" << false;
    QTest::newRow("another user's folder") << "foreign" << false;
    QTest::newRow("link to a folder") << "link" << false;
    QTest::newRow("plain file") << "file" << false;
}

void tst_TempDir::folder()
{
    QFETCH(QString, prepared);
    QTemporaryDir root;
    // Moves the temporary directory into a fresh folder for this row, so the user's real one is
    // not touched.
    qputenv("TMPDIR", QFile::encodeName(root.path()));
    const QString path = root.filePath(QStringLiteral("quvzarn-%1").arg(::geteuid()));
    const QByteArray native = QFile::encodeName(path);
    if (prepared == QLatin1String("private") || prepared == QLatin1String("open") || prepared == QLatin1String("foreign"))
        QVERIFY(::mkdir(native.constData(), prepared == QLatin1String("open") ? 0777 : 0700) == 0);
    // mkdir's mode is reduced by the umask, with 022 from 0777 to 0755, so chmod sets the open
    // mode explicitly.
    if (prepared == QLatin1String("open"))
        QVERIFY(::chmod(native.constData(), 0777) == 0);
    // Giving a folder to another user needs root rights; without them this row already fails here.
    if (prepared == QLatin1String("foreign"))
        QVERIFY(::chown(native.constData(), 65534, 65534) == 0);
    // The target is the user's own and private, so only the link itself can be the reason for
    // refusal.
    if (prepared == QLatin1String("link")) {
        QVERIFY(QDir().mkpath(root.filePath(QStringLiteral("elsewhere"))));
        QVERIFY(::chmod(QFile::encodeName(root.filePath(QStringLiteral("elsewhere"))).constData(), 0700) == 0);
        QVERIFY(QFile::link(root.filePath(QStringLiteral("elsewhere")), path));
    }
    if (prepared == QLatin1String("file")) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
    }
    const QString result = tempDir();
    QFETCH(bool, accepted);
    QCOMPARE(result, accepted ? path : QString());
    if (accepted) {
        // lstat looks at the path itself and does not follow a link. In the row "nothing" this
        // proves that the folder was created with mode 0700.
        struct stat st;
        QVERIFY(::lstat(native.constData(), &st) == 0);
        QCOMPARE(int(st.st_mode & 0777), 0700);
    }
}

QTEST_GUILESS_MAIN(tst_TempDir)
#include "tst_tempdir.moc"
