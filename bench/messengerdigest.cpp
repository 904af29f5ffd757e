// The queued-message run over COMMANDS queued "sendActionMessage" commands for USERS users (one
// receiver each, the users in turn), against joinAndSendMail joining the same messages from
// memory, in the same run. Each round queues the commands afresh (not timed); the run ends, as
// always, by handing the newest mail to a plug-in that keeps it. A third side does only what the
// run must do to the queue folder's files (read each, move it into "temp", then into "backup"),
// with bare system calls on four threads, each move a link and an unlink as the run's: what the
// file system alone asks of the run here. With the joined mails' time added it is near the
// run's floor, not quite one: a run may move files into "backup" while it joins. The run and
// joinAndSendMail both sync each mail they write; the run's syncs overlap on the pool, the
// reference's come one after another, so on a disk whose sync time swings, the reference swings.
// usage: [QUV_BENCH_THREADS=N] bench_messengerdigest [COMMANDS [USERS [ROUNDS]]]

#include "benchaccount.h"
#include "benchcompare.h"
#include "holdingplugin.h"
#include "cplugincommand.h"
#include "database.h"
#include "message.h"
#include "messagingprocessor.h"
#include "messagingsender.h"
#include "messengeruserinfolist.h"
#include "scriptmessagingpluginlist.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QElapsedTimer>
#include <QLoggingCategory>
#include <QMap>
#include <QTemporaryDir>
#include <QThreadPool>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

const QString PluginName = QStringLiteral("mail");

MessengerUserInfo receiver(int user)
{
    MessengerUserInfo u;
    u.setId(QStringLiteral("r%1").arg(user));
    u.setUserId(QStringLiteral("u%1").arg(user));
    u.setUserName(QStringLiteral("User %1").arg(user));
    u.setEmail(QStringLiteral("u%1@corp.example").arg(user));
    u.setPriority(3);
    u.setEmailSend(MessengerUserInfo::OnNotLoggedInSendEmail);
    return u;
}

QString subjectOf(int i) { return QStringLiteral("Document %1 was signed").arg(i); }
QString bodyOf(int i) { return QStringLiteral("<p>The document %1 was signed by the director and waits for filing.</p>").arg(i); }

// The command as the messenger queues it: the client's command with the receivers left to mail.
CPluginCommand command(int i, int users)
{
    CPluginCommand c;
    c.setCommand(QStringLiteral("sendActionMessage"));
    c.addParameter(QStringLiteral("uid"), QStringLiteral("a%1").arg(i, 6, 10, QLatin1Char('0')));
    c.addParameter(QStringLiteral("internalConnectionId"), QStringLiteral("conn"));
    c.addParameter(QStringLiteral("senderUserId"), QStringLiteral("sender"));
    c.addParameter(QStringLiteral("senderEmail"), QStringLiteral("desk@corp.example"));
    c.addParameter(QStringLiteral("emailSubject"), subjectOf(i));
    c.addParameter(QStringLiteral("emailMessage"), bodyOf(i));
    c.addParameter(QStringLiteral("action"), QStringLiteral("signed"));
    c.addParameter(QStringLiteral("docData"), QVariantMap{{QStringLiteral("_SOURCE_NAME"), QStringLiteral("Invoices")},
                                                          {QStringLiteral("_SOURCE_ID"), 17},
                                                          {QStringLiteral("docId"), QStringLiteral("doc-%1").arg(i)}});
    c.addParameter(QStringLiteral("receivers"), QVariant::fromValue(MessengerUserInfoList({receiver(i % users)})));
    return c;
}

// The action message the run builds for command i, as its digest block takes it.
Message messageOf(int i, int users)
{
    const MessengerUserInfo r = receiver(i % users);
    Message m(QStringLiteral("desk@corp.example"), r.email(), subjectOf(i), bodyOf(i), QStringList(), QString());
    m.setTo(r.email(), r.userName());
    m.setId(r.id());
    m.setPriority(r.priority());
    m.setUserData(QVariantMap{{QStringLiteral("internalConnectionId"), QStringLiteral("conn")},
                              {QStringLiteral("senderUserId"), QStringLiteral("sender")},
                              {QStringLiteral("uid"), QStringLiteral("a%1").arg(i, 6, 10, QLatin1Char('0'))},
                              {QStringLiteral("msgid"), r.id()}});
    return m;
}

int mailsIn(const QString &root)
{
    return QDir(root + QStringLiteral("/mail")).entryList({QStringLiteral("*.xml")}, QDir::Files).size()
        + QDir(root + QStringLiteral("/mail/temp")).entryList({QStringLiteral("*.xml")}, QDir::Files).size();
}

// Each file of the folder read, moved into its "temp" and from there into its "backup", nothing
// parsed; false when a call failed.
bool readAndMoveAll(const std::string &folder, int threads)
{
    std::vector<std::string> names;
    if (DIR *dir = ::opendir(folder.c_str())) {
        while (const dirent *e = ::readdir(dir)) {
            if (e->d_type == DT_REG)
                names.emplace_back(e->d_name);
        }
        ::closedir(dir);
    }
    std::vector<std::thread> pool;
    std::vector<char> failed(size_t(threads), 0);
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            char buffer[16384];
            for (size_t i = size_t(t); i < names.size(); i += size_t(threads)) {
                const std::string from = folder + '/' + names[i];
                const std::string temp = folder + "/temp/" + names[i];
                const std::string backup = folder + "/backup/" + names[i];
                const int fd = ::open(from.c_str(), O_RDONLY);
                if (fd < 0) {
                    failed[size_t(t)] = 1;
                    continue;
                }
                while (::read(fd, buffer, sizeof buffer) > 0) {
                }
                ::close(fd);
                if (::link(from.c_str(), temp.c_str()) != 0 || ::unlink(from.c_str()) != 0
                    || ::link(temp.c_str(), backup.c_str()) != 0 || ::unlink(temp.c_str()) != 0)
                    failed[size_t(t)] = 1;
            }
        });
    }
    for (std::thread &t : pool)
        t.join();
    return !names.empty() && std::find(failed.begin(), failed.end(), 1) == failed.end();
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false"));
    // QUV_BENCH_THREADS=N limits the global pool the runs read ahead on, to see what a machine
    // with N cores would give.
    if (const int threads = qEnvironmentVariableIntValue("QUV_BENCH_THREADS"))
        QThreadPool::globalInstance()->setMaxThreadCount(threads);
    const int count = argc > 1 ? qMax(1, std::atoi(argv[1])) : 10000;
    const int users = argc > 2 ? qBound(1, std::atoi(argv[2]), count) : 100;
    const int rounds = argc > 3 ? qMax(1, std::atoi(argv[3])) : 3;

    QTemporaryDir tmp;
    // Action mails name no account: they go out through the account of the empty id.
    bool ok = false;
    QSqlDatabase main = Database::open(QStringLiteral("sqlite://") + tmp.filePath(QStringLiteral("main.db")),
                                       QStringLiteral("bench-main"), &ok);
    QString error;
    if (!ok || !storeBenchAccount(main, QString(), {{QStringLiteral("__plugin_name__"), PluginName}}, &error)) {
        std::fprintf(stderr, "bench_messengerdigest: the account could not be stored: %s\n", qPrintable(error));
        return 1;
    }
    ScriptMessagingPluginList plugins;
    plugins.append(new HoldingPlugin(PluginName));
    MessagingSender sender;
    sender.setDatabase(main);
    sender.setMessagingPlugins(&plugins);
    const auto processor = [&](const QString &root) {
        auto p = std::make_unique<MessagingProcessor>();
        p->setMessagingFolder(root);
        p->setMessagingSender(&sender);
        return p;
    };
    const QString queuedRoot = tmp.filePath(QStringLiteral("queued"));
    const QString memoryRoot = tmp.filePath(QStringLiteral("memory"));
    auto queued = processor(queuedRoot);
    auto memory = processor(memoryRoot);

    QList<CPluginCommand> commands;
    QMap<QString, QList<Message>> digests;
    for (int i = 0; i < count; ++i) {
        commands << command(i, users);
        digests[receiver(i % users).userId()] << messageOf(i, users);
    }

    BenchCompare compare("ms");
    // Figures beside the comparison, taken in its rounds; the warm-up's is left out.
    BenchCompare beside("ms");
    const int releasesSide = beside.addSide("the run's frees on the pool after it returned (not in its time)");
    bool warmedUp = false;
    const int runSide = compare.addSide("sendQueuedMessages over the queue folder", [&] {
        QDir(queuedRoot).removeRecursively();
        for (const CPluginCommand &c : qAsConst(commands)) {
            if (!queued->queueMessageCommand(c))
                return -1.0;
        }
        QElapsedTimer timer;
        timer.start();
        queued->sendQueuedMessages();
        const double ms = timer.nsecsElapsed() / 1e6;
        // The run hands the freeing of what it read and built to the pool and returns: that
        // work must not run inside the next side's time. Its length is shown on its own.
        QThreadPool::globalInstance()->waitForDone();
        if (std::exchange(warmedUp, true))
            beside.addSample(releasesSide, timer.nsecsElapsed() / 1e6 - ms);
        const bool allTaken = QDir(queuedRoot + QStringLiteral("/queue/backup")).entryList(QDir::Files).size() == count;
        return allTaken && mailsIn(queuedRoot) == digests.size() ? ms : -1.0;
    });
    const int joinSide = compare.addSide("joinAndSendMail from memory", [&] {
        QDir(memoryRoot).removeRecursively();
        QElapsedTimer timer;
        timer.start();
        for (auto it = digests.cbegin(); it != digests.cend(); ++it)
            memory->joinAndSendMail(it.value(), QStringLiteral("conn"));
        const double ms = timer.nsecsElapsed() / 1e6;
        return mailsIn(memoryRoot) == digests.size() ? ms : -1.0;
    });
    const QString movesRoot = tmp.filePath(QStringLiteral("moves"));
    auto moves = processor(movesRoot);
    const int movesSide = compare.addSide("the queue's files read and moved alone", [&] {
        QDir(movesRoot).removeRecursively();
        for (const CPluginCommand &c : qAsConst(commands)) {
            if (!moves->queueMessageCommand(c))
                return -1.0;
        }
        const std::string folder = QFile::encodeName(movesRoot + QStringLiteral("/queue")).toStdString();
        if (!QDir().mkpath(movesRoot + QStringLiteral("/queue/temp")) || !QDir().mkpath(movesRoot + QStringLiteral("/queue/backup")))
            return -1.0;
        QElapsedTimer timer;
        timer.start();
        const bool ok = readAndMoveAll(folder, 4);
        const double ms = timer.nsecsElapsed() / 1e6;
        return ok && QDir(movesRoot + QStringLiteral("/queue/backup")).entryList(QDir::Files).size() == count ? ms : -1.0;
    });
    std::printf("queued-message run: %d queued sendActionMessage commands for %d users (%d digests), %d rounds, %s\n", count,
                users, int(digests.size()), rounds, qPrintable(QDir::tempPath()));
    if (!compare.run(rounds)) {
        std::printf("a round failed\n");
        return 1;
    }
    compare.printSides();
    beside.printSides();
    const double filesAndJoin = compare.median(movesSide) + compare.median(joinSide);
    std::printf("  files read and moved alone + joinAndSendMail: %.1f ms, %.3f times joinAndSendMail"
                " (the files alone: %.3f times)\n",
                filesAndJoin, filesAndJoin / compare.median(joinSide), compare.median(movesSide) / compare.median(joinSide));
    return compare.printRatio(runSide, joinSide, 2.0) ? 0 : 2;
}
