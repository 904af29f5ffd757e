/*
 * Checks that a messenger command saved by one process can be read in full by another one that has
 * done no more than construct a MessagingProcessor. The test saves a command, then starts its own
 * executable again with a mode and the file's path; main() turns that run into a reader that
 * prints what it found, and the test compares the text. A second process is needed because the
 * test has already constructed a processor itself, and registered types stay known for the whole
 * process.
 */
#include "cplugincommand.h"
#include "messagingprocessor.h"
#include "messengeruserinfolist.h"

#include <QCoreApplication>
#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <cstdio>
#include <cstring>

namespace {

// What a fresh process finds in the stored command's "receivers" and "sender", one line each.
int readInChild(const QString &path, bool constructProcessor)
{
    // The processor is destroyed again at the end of this statement; the read below relies only on
    // what its constructor leaves behind in the process.
    if (constructProcessor)
        MessagingProcessor processor;
    CPluginCommand command;
    if (!command.readFromFile(path))
        return 3;
    QStringList lines;
    const QVariant receivers = command.parameter(QStringLiteral("receivers"));
    lines << QStringLiteral("receivers %1").arg(QString::fromLatin1(QMetaType::typeName(receivers.userType())));
    for (const MessengerUserInfo &u : receivers.value<MessengerUserInfoList>())
        lines << QStringLiteral("%1 %2 %3 %4").arg(u.userId(), u.email(), u.userLang()).arg(u.emailSend());
    const QVariant sender = command.parameter(QStringLiteral("sender"));
    lines << QStringLiteral("sender %1 %2")
                 .arg(QString::fromLatin1(QMetaType::typeName(sender.userType())), sender.value<MessengerUserInfo>().userId());
    std::fputs(qPrintable(lines.join('\n') + '\n'), stdout);
    return 0;
}

} // namespace

class TestFreshProcess : public QObject
{
    Q_OBJECT

private slots:
    void storedCommandReadByFreshProcess_data();
    void storedCommandReadByFreshProcess();
};

void TestFreshProcess::storedCommandReadByFreshProcess_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QString>("expected");
    QTest::newRow("after constructing a processor")
        << "--child-processor"
        << "receivers MessengerUserInfoList\nu1 a@example.org de 2\nu2  sl 1\nsender MessengerUserInfo s1\n";
    // Shows what the constructor is there for: without it the stored types are unknown.
    QTest::newRow("without any construction") << "--child-bare" << "receivers \nsender  \n";
}

void TestFreshProcess::storedCommandReadByFreshProcess()
{
    QFETCH(QString, mode);
    QFETCH(QString, expected);
    QTemporaryDir tmp;
    MessagingProcessor processor;
    processor.setMessagingFolder(tmp.path());

    MessengerUserInfo a(QStringLiteral("u1"), QStringLiteral("a@example.org"), MessengerUserInfo::AlwaysSendEmail, 2,
                        false);
    a.setUserLang(QStringLiteral("de"));
    // The address is only in the map here, and the child is expected to print no email for u2,
    // hence the two spaces in "u2  sl 1". The 1 is OnNotLoggedInSendEmail, not the 0 after it.
    MessengerUserInfo b(QStringLiteral("u2"), QVariantMap{{"email", "b@example.org"}},
                        MessengerUserInfo::OnNotLoggedInSendEmail, 0, true);
    b.setUserLang(QStringLiteral("sl"));
    CPluginCommand command;
    command.setCommand(QStringLiteral("sendActionMessage"));
    command.addParameter(QStringLiteral("uid"), QStringLiteral("fresh"));
    command.addParameter(QStringLiteral("receivers"), QVariant::fromValue(MessengerUserInfoList({a, b})));
    command.addParameter(QStringLiteral("sender"), QVariant::fromValue(MessengerUserInfo(QStringLiteral("s1"), QString(), 0, 0, false)));
    QVERIFY(processor.saveMessageCommand(command));
    // The uid "fresh" gives the file its name.
    const QString path = tmp.filePath(QStringLiteral("inbox/fresh.xml"));
    QVERIFY(QFileInfo::exists(path));

    QProcess child;
    child.start(QCoreApplication::applicationFilePath(), {mode, path});
    QVERIFY(child.waitForFinished(30000));
    // Comes before the exit code, which means nothing after a crash. Code 3 would be an unreadable
    // file; the bare mode must end with 0 too, because there only the types are unknown.
    QCOMPARE(child.exitStatus(), QProcess::NormalExit);
    QCOMPARE(child.exitCode(), 0);
    QCOMPARE(QString::fromUtf8(child.readAllStandardOutput()), expected);
}

int main(int argc, char **argv)
{
    // Has to be decided before QTest::qExec(), which would take the mode and the path as its own
    // arguments.
    if (argc == 3 && (std::strcmp(argv[1], "--child-processor") == 0 || std::strcmp(argv[1], "--child-bare") == 0)) {
        QCoreApplication app(argc, argv);
        return readInChild(QString::fromLocal8Bit(argv[2]), std::strcmp(argv[1], "--child-processor") == 0);
    }
    QCoreApplication app(argc, argv);
    TestFreshProcess test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_freshprocess.moc"
