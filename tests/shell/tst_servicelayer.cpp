// The parts of the service layer that need no daemon: names, socket paths, the program path.
#include "qtservicebase.h"
#include "qtservicebase_p.h"
#include "qtservicesocket.h"
#include "qtunixserversocket.h"

#include <QTemporaryDir>
#include <QtTest>

#include <pwd.h>
#include <unistd.h>

namespace {

// Gives the tests a service object that can be built without running anything: the argument list
// is set directly, and the start and application hooks are empty. The tests below use it for name
// correction and for finding the program's path, and call the free functions for name encoding,
// socket paths and sending commands on their own. filePath() depends on the PATH variable, which
// its test changes for a moment and then puts back.
class Service : public QtServiceBase
{
public:
    Service(const QStringList &arguments, const QString &name)
        : QtServiceBase(0, nullptr, name)
    {
        // The base class is given no argc and argv, so the list is filled in here; its first entry
        // is the program name that filePath() works from.
        serviceBasePrivate()->args = arguments;
    }
    QString filePath() const { return serviceBasePrivate()->filePath(); }

protected:
    void start() override {}
    void createApplication(int &, char **) override {}
    int executeApplication() override { return 0; }
};

// The name that ends the socket path. It is empty when the user id has no entry in the user
// database.
QString user()
{
    const passwd *entry = ::getpwuid(::getuid());
    return entry ? QString::fromLocal8Bit(entry->pw_name) : QString();
}

} // namespace

class tst_ServiceLayer : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void encodeName_data();
    void encodeName();
    void socketPath();
    void tooLongPath();
    void nameCorrected_data();
    void nameCorrected();
    void filePath_data();
    void filePath();

private:
    // A member, because the program file that filePath_data() puts there must still exist when the
    // rows run; a local directory would be deleted when that function returns.
    QTemporaryDir m_dir;
};

void tst_ServiceLayer::encodeName_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("encoded");
    QTest::newRow("display name") << QStringLiteral("Quv Zarn Messenger Service") << QStringLiteral("quvzarnmessengerservice");
    QTest::newRow("digits kept") << QStringLiteral("Mailer 2") << QStringLiteral("mailer2");
    // Letters with accents are dropped, not turned into their plain form: the capital U with dots
    // vanishes, and so do the dash, the underscore and the last letter, which leaves "berdienst".
    QTest::newRow("letters beyond a-z dropped") << QStringLiteral("\u00dcber-Dienst_\u00e9") << QStringLiteral("berdienst");
    QTest::newRow("slashes and dots dropped") << QStringLiteral("../../etc/x") << QStringLiteral("etcx");
    QTest::newRow("nothing left") << QStringLiteral("!? -") << QString();
}

void tst_ServiceLayer::encodeName()
{
    QFETCH(QString, name);
    QFETCH(QString, encoded);
    QCOMPARE(::encodeName(name), encoded);
    // The second argument must make no difference for these names: "Mailer 2" gives "mailer2"
    // either way.
    QCOMPARE(::encodeName(name, true), encoded);
}

void tst_ServiceLayer::socketPath()
{
    QCOMPARE(::socketPath(QStringLiteral("Quv Zarn Messenger Service")),
             QStringLiteral("/var/tmp/quvzarnmessengerservice.") + user());
    // A name with nothing usable in it still gives a path, with the dot directly after the folder.
    QCOMPARE(::socketPath(QStringLiteral("--")), QStringLiteral("/var/tmp/.") + user());
}

// A path that does not fit a socket address gives neither a server nor a connection.
void tst_ServiceLayer::tooLongPath()
{
    QTemporaryDir dir;
    // The file name alone is longer than the 108 bytes a Linux socket address has for a path,
    // wherever the temporary folder lies.
    const QString path = dir.path() + QLatin1Char('/') + QString(120, QLatin1Char('s'));
    QtUnixServerSocket server;
    server.setPath(path);
    QVERIFY(!server.isListening());
    QVERIFY(server.path().isEmpty());
    QVERIFY(!QFileInfo::exists(path));
    QVERIFY(!sendCmd(QString(120, QLatin1Char('s')), QStringLiteral("alive")));
}

void tst_ServiceLayer::nameCorrected_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("corrected");
    QTest::addColumn<QString>("warning");
    QTest::newRow("too long") << QString(300, QLatin1Char('n')) << QString(255, QLatin1Char('n'))
                              << QStringLiteral("QtService: 'name' is longer than 255 characters.");
    // The backslash is replaced by a zero character, not removed, so the corrected name still has
    // three characters.
    QTest::newRow("backslash") << QStringLiteral("a\\b") << (QStringLiteral("a") + QChar(0) + QStringLiteral("b"))
                               << QStringLiteral("QtService: 'name' contains backslashes '\\'.");
}

void tst_ServiceLayer::nameCorrected()
{
    QFETCH(QString, name);
    QFETCH(QString, corrected);
    QFETCH(QString, warning);
    // Must be set before the object is built, since the constructor gives the warning. The test
    // also fails if the expected warning never comes.
    QTest::ignoreMessage(QtWarningMsg, qPrintable(warning));
    Service service({}, name);
    QCOMPARE(service.serviceName(), corrected);
    QCOMPARE(QtServiceBase::instance(), &service);
}

void tst_ServiceLayer::filePath_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<QString>("expected");
    const QTemporaryDir &dir = m_dir;
    // Creates an empty file without execute permission, so the "found on PATH" row expects a
    // search that goes by the file's presence.
    QFile(dir.filePath(QStringLiteral("quvprog"))).open(QIODevice::WriteOnly);
    const QString cwd = QDir::currentPath();
    QTest::newRow("absolute") << QStringLiteral("/opt/quv/bin/quvprog") << QByteArray("/usr/bin")
                              << QStringLiteral("/opt/quv/bin/quvprog");
    // The first folder does not exist and has to be skipped for the second one to be reached.
    QTest::newRow("found on PATH") << QStringLiteral("quvprog") << QByteArray("/nonexistent:" + dir.path().toLocal8Bit() + ":/usr/bin")
                                   << dir.filePath(QStringLiteral("quvprog"));
    // When the search finds nothing, the result is the name within the current folder, whether or
    // not a file is there.
    QTest::newRow("not on PATH") << QStringLiteral("quvprog") << QByteArray("/nonexistent")
                                 << cwd + QStringLiteral("/quvprog");
    // A null array stands for a variable that is not set at all, which differs from one set to an
    // empty text.
    QTest::newRow("PATH unset") << QStringLiteral("quvprog") << QByteArray()
                                << cwd + QStringLiteral("/quvprog");
    // In a current folder /a/b this gives "../b/quvprog", which must come out as /a/b/quvprog:
    // resolved against the current folder, with the ".." removed.
    QTest::newRow("relative") << QStringLiteral("../%1/quvprog").arg(QDir(cwd).dirName()) << QByteArray("/usr/bin")
                              << cwd + QStringLiteral("/quvprog");
}

void tst_ServiceLayer::filePath()
{
    QFETCH(QString, program);
    QFETCH(QByteArray, path);
    QFETCH(QString, expected);
    const QByteArray saved = qgetenv("PATH");
    if (path.isNull())
        qunsetenv("PATH");
    else
        qputenv("PATH", path);
    Service service({program}, QStringLiteral("x"));
    const QString result = service.filePath();
    // Restored before the comparison, because a failing QCOMPARE returns at once and would leave
    // the changed PATH to the rows after it.
    qputenv("PATH", saved);
    QCOMPARE(result, expected);
}

QTEST_GUILESS_MAIN(tst_ServiceLayer)
#include "tst_servicelayer.moc"
