// The daemon start of a service program, run as the real program: detaching, the control
// socket and its commands, stopping, a refused second start and a failing start.
#include "shellfixture.h"

#include <QtTest>

#include <cstring>

#include <linux/capability.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>

// Runs the service program from outside, as a launcher, a daemon and a command-line client, and
// compares exit codes, error text and the trace it leaves behind. Tests that need a live daemon
// call startDaemon(), which takes the process id from the trace, and then talk to it through a
// ControlClient or run the program again with an option such as -s or -t. init() and cleanup()
// surround every data row, so a row starts its own daemon. Two tests fork a child that can switch
// to another user id and report back through a pipe, which needs the rights of root.
class tst_Daemon : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void start_detaches_data();
    void start_detaches();
    void start_replacesLeftover_data();
    void start_replacesLeftover();
    void controlSocket_data();
    void controlSocket();
    void controlSocket_splitLine();
    void controlSocket_overlongInput_data();
    void controlSocket_overlongInput();
    void controlSocket_squatted();
    void statusAndStopOutsideSystemd_data();
    void statusAndStopOutsideSystemd();
    void controlSocket_otherUser_data();
    void controlSocket_otherUser();
    void commandOptions_data();
    void commandOptions();
    void stop_data();
    void stop();
    void secondStartRefused();
    void failedStartReported();
    void foregroundRun();

private:
    // Starts the daemon and waits until its start has run; its process id.
    qint64 startDaemon(const QStringList &arguments = {});

    ShellFixture f;
};

void tst_Daemon::init()
{
    QString error;
    // QFAIL returns from init(), so the service settings are written only when the fixture has
    // come up.
    if (!f.init(&error))
        QFAIL(qPrintable(error));
    f.writeServiceSettings();
}

void tst_Daemon::cleanup()
{
    f.cleanup();
}

// Returns 0 for a failed launcher, and also when the trace holds no start line or more than one.
// Callers must check for a result above 0 before they use it: kill() takes process id 0 to mean
// the caller's own process group, so a SIGTERM meant for the daemon would hit the test itself.
qint64 tst_Daemon::startDaemon(const QStringList &arguments)
{
    const ShellFixture::Result result = f.run(arguments);
    if (!result.finished || result.exitCode != 0) {
        qWarning("launcher: exit %d, %s", result.exitCode, result.err.constData());
        return 0;
    }
    // The launcher returns once the start has run, so the start line is already there.
    const QStringList starts = f.trace(QStringLiteral("start "));
    return starts.size() == 1 ? f.startFields().value(QStringLiteral("pid")).toLongLong() : 0;
}

void tst_Daemon::start_detaches_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::newRow("no options") << QStringList();
    // A command number of 0, or text that is no number, is expected to act as a plain start.
    // Compare commandOptions(), where -c 100 goes to the daemon already running and starts
    // nothing.
    QTest::newRow("command 0") << QStringList{QStringLiteral("-c"), QStringLiteral("0")};
    QTest::newRow("command not a number") << QStringList{QStringLiteral("-c"), QStringLiteral("abc")};
}

void tst_Daemon::start_detaches()
{
    QFETCH(QStringList, arguments);
    const qint64 pid = startDaemon(arguments);
    QVERIFY(pid > 0);
    // Signal 0 delivers nothing; the call only tells whether the process still exists and may be
    // signalled.
    QVERIFY2(::kill(pid_t(pid), 0) == 0, "the daemon outlives its launcher");

    const QMap<QString, QString> start = f.startFields();
    // Its own session, which it does not lead (so it never gets a terminal again).
    const qint64 sid = start.value(QStringLiteral("sid")).toLongLong();
    // The test process stays in its old session, so an equal id here would mean that the daemon
    // never left the session it was launched from.
    QVERIFY(sid != ::getsid(0));
    QVERIFY(sid != pid);
    // A process that calls setsid() and then forks leaves its child in this state. If process 100
    // opens the session and forks 101, then 101 has session and group 100 but is not the leader of
    // either.
    QCOMPARE(start.value(QStringLiteral("pgid")).toLongLong(), sid);
    QCOMPARE(start.value(QStringLiteral("cwd")), QStringLiteral("/"));
    QCOMPARE(start.value(QStringLiteral("fd0")), QStringLiteral("/dev/null"));
    QCOMPARE(start.value(QStringLiteral("fd1")), QStringLiteral("/dev/null"));
    QCOMPARE(start.value(QStringLiteral("fd2")), QStringLiteral("/dev/null"));
    QCOMPARE(start.value(QStringLiteral("umask")), QStringLiteral("27"));
    QVERIFY2(start.value(QStringLiteral("loop")).toInt() >= 1, "start runs inside the event loop");

    struct stat info {};
    QCOMPARE(::stat(QFile::encodeName(ShellFixture::socketFile()).constData(), &info), 0);
    QVERIFY(S_ISSOCK(info.st_mode));
    // The mask keeps the permission bits together with set-id and sticky, and drops the file type
    // that S_ISSOCK has just tested. The result must be exactly read and write for the owner.
    QCOMPARE(int(info.st_mode & 07777), 0600);
}

void tst_Daemon::start_replacesLeftover_data()
{
    QTest::addColumn<QString>("leftover");
    QTest::newRow("socket of a crashed daemon") << QStringLiteral("socket");
    QTest::newRow("link to another file") << QStringLiteral("symlink");
}

// Whatever lies at the socket path is replaced by the new socket; a link there is not followed.
void tst_Daemon::start_replacesLeftover()
{
    QFETCH(QString, leftover);
    const QByteArray path = QFile::encodeName(ShellFixture::socketFile());
    const QString victim = f.dir() + QStringLiteral("/victim");
    ShellFixture::writeFile(victim, "keep\n");
    if (leftover == QLatin1String("socket")) {
        // Closing a bound socket does not remove its file, so bind and close leave what a crashed
        // daemon leaves: a socket file nobody listens on. A new bind to that path fails with
        // "address in use" until the file is removed.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        // The path is copied without its end mark; the zeroed structure supplies the zero byte
        // after it.
        std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
        QCOMPARE(::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0);
        ::close(fd);
    } else {
        // The link sits at the socket path and points to the victim file. If the daemon opened or
        // changed the link's target instead of replacing the link, the text compared at the end
        // would differ.
        QVERIFY(QFile::link(victim, ShellFixture::socketFile()));
    }

    QVERIFY(startDaemon() > 0);
    ControlClient client;
    // A live answer shows that the path now leads to the new daemon; a file that merely exists
    // there could still be the leftover.
    QVERIFY(client.connectTo(ShellFixture::socketFile()));
    client.send("alive\r\n");
    QCOMPARE(client.receive(4), QByteArray("true"));
    QCOMPARE(ShellFixture::readFile(victim), QByteArray("keep\n"));
}

void tst_Daemon::controlSocket_data()
{
    QTest::addColumn<QByteArray>("sent");
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<QStringList>("commands");
    QTest::newRow("alive") << QByteArray("alive\r\n") << QByteArray("true") << QStringList();
    // Answers carry no separator, so two commands give "true" twice in a row, read as the eight
    // bytes "truetrue".
    QTest::newRow("two lines in one write") << QByteArray("alive\r\nalive\r\n") << QByteArray("truetrue") << QStringList();
    QTest::newRow("numbered command") << QByteArray("num:100\r\n") << QByteArray("true")
                                      << QStringList{QStringLiteral("command 100")};
    // The sign is part of the number: -3 is accepted and reaches the program unchanged.
    QTest::newRow("negative number") << QByteArray("num:-3\r\n") << QByteArray("true")
                                     << QStringList{QStringLiteral("command -3")};
    // These two are known to the command line as options, yet the daemon answers them with
    // "false", as it does an unknown word, and no command line appears in the trace.
    QTest::newRow("pause") << QByteArray("pause\r\n") << QByteArray("false") << QStringList();
    QTest::newRow("resume") << QByteArray("resume\r\n") << QByteArray("false") << QStringList();
    QTest::newRow("num without number") << QByteArray("num:\r\n") << QByteArray("false") << QStringList();
    QTest::newRow("num not a number") << QByteArray("num:abc\r\n") << QByteArray("false") << QStringList();
    QTest::newRow("upper case") << QByteArray("ALIVE\r\n") << QByteArray("false") << QStringList();
    QTest::newRow("unknown") << QByteArray("restart\r\n") << QByteArray("false") << QStringList();
    // A zero byte spoils only its own line; the lines after it, and an empty line, stall nothing.
    QTest::newRow("zero byte in a later line") << QByteArray("alive\r\n\0num:5\r\nalive\r\n", 22) << QByteArray("truefalsetrue")
                                               << QStringList();
    // The literal is split after the zero, since "\05" would be read as one octal escape. The
    // bytes add up to 4 + 1 + 3 + 7 = 15. Command 5 must not run in any form, while command 6
    // after it must.
    QTest::newRow("zero byte inside a command") << QByteArray("num:\0" "5\r\nnum:6\r\n", 15) << QByteArray("falsetrue")
                                                << QStringList{QStringLiteral("command 6")};
    // An empty line gets no answer at all, not even "false"; the one "true" here belongs to
    // "alive".
    QTest::newRow("empty line first") << QByteArray("\r\nalive\r\n") << QByteArray("true") << QStringList();
    QTest::newRow("empty lines between") << QByteArray("alive\r\n\r\n\r\nnum:8\r\n") << QByteArray("truetrue")
                                         << QStringList{QStringLiteral("command 8")};
    QTest::newRow("answers in order") << QByteArray("pause\r\nnum:7\r\nalive\r\n") << QByteArray("falsetruetrue")
                                      << QStringList{QStringLiteral("command 7")};
}

void tst_Daemon::controlSocket()
{
    QFETCH(QByteArray, sent);
    QFETCH(QByteArray, answer);
    QFETCH(QStringList, commands);
    QVERIFY(startDaemon() > 0);

    ControlClient client;
    QVERIFY(client.connectTo(ShellFixture::socketFile()));
    client.send(sent);
    // Reading the full answer first also orders the test: the trace is looked at next without a
    // wait, which relies on a command being traced before its answer arrives.
    QCOMPARE(client.receive(answer.size()), answer);
    QCOMPARE(f.trace(QStringLiteral("command ")), commands);
    // A refused command keeps the connection open for the next one.
    client.send("alive\r\n");
    QCOMPARE(client.receive(4), QByteArray("true"));
}

void tst_Daemon::controlSocket_splitLine()
{
    QVERIFY(startDaemon() > 0);
    ControlClient client;
    QVERIFY(client.connectTo(ShellFixture::socketFile()));
    // Half a line must be kept until the rest arrives. The daemon may neither answer "ali" nor
    // drop it, or the "ve" that follows would be judged as a command of its own.
    client.send("ali");
    QCOMPARE(client.receive(0), QByteArray());
    client.send("ve\r\n");
    QCOMPARE(client.receive(4), QByteArray("true"));
    // One line gives one answer: nothing may follow the "true" for the joined halves.
    QCOMPARE(client.receive(0), QByteArray());
}

void tst_Daemon::controlSocket_overlongInput_data()
{
    QTest::addColumn<QByteArray>("sent");
    QTest::newRow("one long line") << QByteArray(5000, 'a');
    // The finished line at the front still has to be carried out and answered, although the rest
    // of the same input ends the connection.
    QTest::newRow("long line after a command") << "alive\r\n" + QByteArray(5000, 'a');
    QTest::newRow("flood of a mebibyte") << QByteArray(1 << 20, 'x');
}

// Input without a line end is held only up to a bound; past it the connection ends, and the
// daemon keeps answering others.
void tst_Daemon::controlSocket_overlongInput()
{
    QFETCH(QByteArray, sent);
    QVERIFY(startDaemon() > 0);
    ControlClient client;
    QVERIFY(client.connectTo(ShellFixture::socketFile()));
    client.send(sent);
    // A run of the letter "a" does not start with "alive", so only the row with the real command
    // expects an answer.
    const QByteArray answer = sent.startsWith("alive") ? QByteArray("true") : QByteArray();
    // Asks for one byte more than expected, 5 for "true" and 1 for no answer, so a surplus byte
    // would show up in the comparison.
    QCOMPARE(client.receive(answer.size() + 1), answer);
    QVERIFY(!client.isConnected());
    // A second connection proves that only the offending one was ended and the daemon itself still
    // runs.
    ControlClient next;
    QVERIFY(next.connectTo(ShellFixture::socketFile()));
    next.send("alive\r\n");
    QCOMPARE(next.receive(4), QByteArray("true"));
}

void tst_Daemon::controlSocket_otherUser_data()
{
    QTest::addColumn<int>("uid");
    QTest::addColumn<QByteArray>("answer");
    // The child keeps the ids of the test process in this row, so it counts as root when the test
    // runs as root.
    QTest::newRow("root") << 0 << QByteArray("true");
    QTest::newRow("another user") << 65534 << QByteArray();
}

// The socket file is the owner's only; a peer that gets past the file mode anyway (here a
// process of another user that keeps the right to override file modes) is still refused.
void tst_Daemon::controlSocket_otherUser()
{
    QFETCH(int, uid);
    QFETCH(QByteArray, answer);
    QVERIFY(startDaemon() > 0);

    int channel[2];
    // The pipe is made after the daemon has started, so the daemon cannot have inherited its write
    // end and hold it open.
    QCOMPARE(::pipe(channel), 0);
    const QByteArray path = QFile::encodeName(ShellFixture::socketFile());
    const pid_t child = ::fork();
    QVERIFY(child >= 0);
    // The child is a copy of the test process and leaves through _exit() on every path, so it
    // never runs the test's own clean-up or reports. Each non-zero code marks the step that
    // failed.
    if (child == 0) {
        ::close(channel[0]);
        // Giving up user id 0 normally clears the capabilities. PR_SET_KEEPCAPS saves the
        // permitted set across the change, but the effective set is still emptied, so capset has
        // to switch the needed right on again.
        if (uid != 0) {
            ::prctl(PR_SET_KEEPCAPS, 1);
            // The group goes first: once the user id has changed, the process has no effective
            // right left to change its group.
            if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0)
                ::_exit(2);
            // Version 3 of this interface takes two 32-bit blocks per set, hence the array of two.
            // Process id 0 means the caller.
            __user_cap_header_struct header {_LINUX_CAPABILITY_VERSION_3, 0};
            __user_cap_data_struct data[2] {};
            // CAP_DAC_OVERRIDE has number 1, so its bit lies in the first block. The other bits
            // stay zero, which drops all other rights.
            data[0].effective = data[0].permitted = 1u << CAP_DAC_OVERRIDE;
            if (::syscall(SYS_capset, &header, data) != 0)
                ::_exit(3);
        }
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
        // Connecting has to work for both users. The file mode is out of play here, so an empty
        // answer in the second row must come from the daemon's own check of its peer.
        if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0)
            ::_exit(4);
        // A refused peer may be cut off before its command is written: that is no answer too.
        if (::send(fd, "alive\r\n", 7, MSG_NOSIGNAL) != 7)
            ::_exit(0);
        // Limits the wait to one second. If the daemon neither answers nor closes, read() fails,
        // nothing goes into the pipe, and the silence counts as no answer.
        timeval timeout {1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
        char buffer[16];
        const ssize_t n = ::read(fd, buffer, sizeof(buffer));
        if (n > 0 && ::write(channel[1], buffer, size_t(n)) != n)
            ::_exit(6);
        ::_exit(0);
    }
    ::close(channel[1]);
    QByteArray received;
    char buffer[16];
    ssize_t n;
    // The loop ends when no write end is open any more: the parent has closed its copy above and
    // the child's goes with its exit. Without that close, read() would block for good.
    while ((n = ::read(channel[0], buffer, sizeof(buffer))) > 0)
        received.append(buffer, int(n));
    ::close(channel[0]);
    int status = 0;
    QCOMPARE(::waitpid(child, &status, 0), child);
    // Keeps a child that failed on the way from passing as a refused one, since both leave the
    // pipe empty.
    QCOMPARE(WEXITSTATUS(status), 0);
    QCOMPARE(received, answer);
}

// Another user's socket at our path (a world-writable folder) must not take our commands or
// fake the daemon's answers.
void tst_Daemon::controlSocket_squatted()
{
    const QByteArray path = QFile::encodeName(ShellFixture::socketFile());
    // Lets the child report that its socket is listening; the program must not be run before that.
    int ready[2];
    QCOMPARE(::pipe(ready), 0);
    const pid_t child = ::fork();
    QVERIFY(child >= 0);
    if (child == 0) {
        ::close(ready[0]);
        // The socket file has to be created after the change of user, because its owner is what
        // the program is expected to notice.
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
            ::_exit(2);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
        if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0 || ::listen(fd, 5) != 0)
            ::_exit(3);
        ::chmod(path.constData(), 0777);
        if (::write(ready[1], "r", 1) != 1)
            ::_exit(4);
        // Answers everything with "true", as a daemon would.
        for (;;) {
            // Serves one peer after another until the parent kills the process; the loop has no
            // regular end.
            const int peer = ::accept(fd, nullptr, nullptr);
            if (peer < 0)
                ::_exit(5);
            char buffer[64];
            if (::read(peer, buffer, sizeof(buffer)) > 0 && ::write(peer, "true", 4) != 4)
                ::_exit(6);
            ::close(peer);
        }
    }
    ::close(ready[1]);
    char c = 0;
    // If the child fails before it is ready, its end of the pipe closes and read() returns 0, so
    // the test fails here instead of waiting forever.
    QCOMPARE(::read(ready[0], &c, 1), ssize_t(1));
    ::close(ready[0]);

    const ShellFixture::Result status = f.run({QStringLiteral("-s")});
    const ShellFixture::Result stop = f.run({QStringLiteral("-t")});
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // The checks come after the child has been killed and collected, because a failing check
    // returns from the function and would leave it running. The status must say "not running" even
    // though the socket would have answered "true".
    QVERIFY2(status.out.endsWith("and not running\n\n"), status.out.constData());
    QVERIFY2(status.err.contains("belongs to user id 65534"), status.err.constData());
    QCOMPARE(stop.exitCode, 1);
    QVERIFY2(stop.err.contains("belongs to user id 65534"), stop.err.constData());
}

void tst_Daemon::statusAndStopOutsideSystemd_data()
{
    QTest::addColumn<QStringList>("start");
    QTest::newRow("daemon started by hand") << QStringList();
    QTest::newRow("run with -e") << QStringList{QStringLiteral("-e")};
}

// systemd knows nothing of these runs; the control socket does.
void tst_Daemon::statusAndStopOutsideSystemd()
{
    QFETCH(QStringList, start);
    QProcess foreground;
    qint64 pid = 0;
    if (start.isEmpty()) {
        pid = startDaemon();
    } else {
        // With -e the program stays in the foreground and remains a child of this QProcess, so
        // there is no launcher whose return marks the end of the start. The test has to wait for
        // the trace and then for the socket file, or -s could come too early.
        foreground.setProcessEnvironment(f.environment());
        foreground.start(ShellFixture::program(), start);
        QVERIFY(foreground.waitForStarted(5000));
        QVERIFY(f.waitForTrace(QStringLiteral("start ")));
        QVERIFY(QTest::qWaitFor([] { return QFileInfo::exists(ShellFixture::socketFile()); }, 5000));
        pid = foreground.processId();
    }
    QVERIFY(pid > 0);

    const ShellFixture::Result status = f.run({QStringLiteral("-s")});
    QCOMPARE(status.exitCode, 0);
    QVERIFY2(status.out.endsWith("and running\n\n"), status.out.constData());

    const ShellFixture::Result stop = f.run({QStringLiteral("-t")});
    QCOMPARE(stop.exitCode, 0);
    if (start.isEmpty())
        QCOMPARE(ShellFixture::waitForExit(pid), 0);
    else
        QVERIFY(foreground.waitForFinished(10000));
    // Whichever way the program was run, -t must lead to exactly one stop.
    QCOMPARE(f.trace(QStringLiteral("stop")).size(), 1);

    // With the program gone there is nothing left to stop, and -t has to say so by its exit code.
    const ShellFixture::Result again = f.run({QStringLiteral("-t")});
    QCOMPARE(again.exitCode, 1);
}

void tst_Daemon::commandOptions_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QStringList>("commands");
    QTest::newRow("numbered command") << QStringList{QStringLiteral("-c"), QStringLiteral("100")}
                                      << QStringList{QStringLiteral("command 100")};
    QTest::newRow("pause") << QStringList{QStringLiteral("-p")} << QStringList();
    QTest::newRow("resume") << QStringList{QStringLiteral("-r")} << QStringList();
}

void tst_Daemon::commandOptions()
{
    QFETCH(QStringList, arguments);
    QFETCH(QStringList, commands);
    const qint64 pid = startDaemon();
    QVERIFY(pid > 0);

    const ShellFixture::Result result = f.run(arguments);
    QCOMPARE(result.exitCode, 0);
    // Pause and resume exit with 0 but leave no command line, so the trace is what sets them apart
    // from a numbered command.
    QCOMPARE(f.trace(QStringLiteral("command ")), commands);
    QVERIFY(::kill(pid_t(pid), 0) == 0);
    // Still one start line: the option was handled by the running daemon and did not bring up a
    // second one.
    QCOMPARE(f.trace(QStringLiteral("start ")).size(), 1);
}

void tst_Daemon::stop_data()
{
    QTest::addColumn<QList<QByteArray>>("requests");
    // Marks a request that is delivered as a signal; the other requests are sent as text over the
    // control socket.
    const QByteArray sigterm = "SIGTERM";
    QTest::newRow("SIGTERM") << QList<QByteArray>{sigterm};
    QTest::newRow("SIGTERM twice") << QList<QByteArray>{sigterm, sigterm};
    QTest::newRow("terminate") << QList<QByteArray>{"terminate\r\n"};
    QTest::newRow("terminate and SIGTERM") << QList<QByteArray>{"terminate\r\n", sigterm};
}

void tst_Daemon::stop()
{
    QFETCH(QList<QByteArray>, requests);
    const qint64 pid = startDaemon();
    QVERIFY(pid > 0);

    ControlClient client;
    QVERIFY(client.connectTo(ShellFixture::socketFile()));
    QByteArray answer;
    for (const QByteArray &request : requests) {
        // A later request may find the daemon gone already; only the first must arrive.
        if (request == "SIGTERM") {
            // Compares addresses, not values. With SIGTERM twice both entries are equal text, and
            // a comparison by value would demand that the second signal arrive too.
            QVERIFY(::kill(pid_t(pid), SIGTERM) == 0 || &request != &requests.first());
        } else {
            client.send(request);
            // The answer comes before the stop: a signal sent after the request could
            // otherwise be handled first, and the daemon rightly goes without answering.
            answer = client.receive(4);
        }
    }
    // Trace and socket file are checked only after the process has ended, as the stop may still be
    // under way before that.
    QCOMPARE(ShellFixture::waitForExit(pid), 0);
    if (requests.first() != "SIGTERM")
        QCOMPARE(answer, QByteArray("true"));
    // One line is expected even for two requests, so a repeated request must not run the stop a
    // second time.
    QCOMPARE(f.trace(QStringLiteral("stop")), QStringList{QStringLiteral("stop loop=1")});
    QVERIFY(!QFileInfo::exists(ShellFixture::socketFile()));
}

void tst_Daemon::secondStartRefused()
{
    QVERIFY(startDaemon() > 0);

    const ShellFixture::Result second = f.run({});
    // Only the launcher of the second start fails; the single start line and the answer below show
    // that the first daemon was left alone.
    QCOMPARE(second.exitCode, 252);
    QCOMPARE(second.err, "The service Quv Zarn Messenger Service could not start\n"
                         "The service Quv Zarn Messenger Service is already running. It uses the settings folder "
                         "/etc/quvzarn and answers on " + QFile::encodeName(ShellFixture::socketFile())
                             + "; a second instance needs a control socket of its own: start it with -name and a "
                               "name of its own.\n");
    QCOMPARE(f.trace(QStringLiteral("start ")).size(), 1);
    // Refused before the daemon set-up: one set-up in the shared first log, the first daemon's.
    QCOMPARE(ShellFixture::readFile(f.firstLog()).count("QtServiceBasePrivate::sysInit: begin"), 1);
    ControlClient client;
    QVERIFY(client.connectTo(ShellFixture::socketFile()));
    client.send("alive\r\n");
    QCOMPARE(client.receive(4), QByteArray("true"));
}

// A daemon whose start fails must not leave its launcher (the administrator's shell, or systemd
// waiting for a forking service) reporting success.
void tst_Daemon::failedStartReported()
{
    // A changed copy of the environment, handed to this one run, so the failure does not carry
    // over to other tests.
    QProcessEnvironment env = f.environment();
    env.insert(QStringLiteral("QUV_TESTSERVICE_FAIL_START"), QStringLiteral("database unreachable"));
    const ShellFixture::Result result = f.run({}, env);
    QCOMPARE(result.exitCode, 252);
    QCOMPARE(result.err, QByteArray("The service Quv Zarn Messenger Service could not start\ndatabase unreachable\n"));
    // The start line is traced even though the start fails, which gives the process id needed to
    // check that the failed daemon does not linger.
    QVERIFY(f.waitForTrace(QStringLiteral("start ")));
    QCOMPARE(ShellFixture::waitForExit(f.startFields().value(QStringLiteral("pid")).toLongLong()), 0);
    QVERIFY(!QFileInfo::exists(ShellFixture::socketFile()));
}

void tst_Daemon::foregroundRun()
{
    QProcess process;
    process.setProcessEnvironment(f.environment());
    process.start(ShellFixture::program(), {QStringLiteral("-e")});
    QVERIFY(process.waitForStarted());
    QVERIFY(f.waitForTrace(QStringLiteral("start ")));
    const QMap<QString, QString> start = f.startFields();
    // The same id as the process launched here: with -e the program does not fork away.
    QCOMPARE(start.value(QStringLiteral("pid")).toLongLong(), process.processId());
    QVERIFY(start.value(QStringLiteral("loop")).toInt() >= 1);
    // It answers on the control socket like a daemon, so the command-line actions find it.
    QVERIFY(QTest::qWaitFor([] { return QFileInfo::exists(ShellFixture::socketFile()); }, 5000));
    // SIGTERM stops it as it stops a daemon: its stop runs once, the socket file goes.
    process.terminate();
    QVERIFY(process.waitForFinished());
    // A process killed by the default action of SIGTERM would be reported as CrashExit, so this
    // shows that the signal was handled.
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 0);
    QCOMPARE(f.trace(QStringLiteral("stop")), QStringList{QStringLiteral("stop loop=1")});
    QVERIFY(!QFileInfo::exists(ShellFixture::socketFile()));
}

// Runs the tests on a QCoreApplication, so no display is needed. The include after it brings in
// the meta-object code that a Q_OBJECT class defined in a source file requires.
QTEST_GUILESS_MAIN(tst_Daemon)
#include "tst_daemon.moc"
