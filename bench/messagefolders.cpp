// Storing commands in the inbox and taking each through "temp" to "backup", as the inbox run
// does, against a plain loop in the same run that serializes the same documents, writes their
// bytes with QFile and renames each file twice. Both sides work in a fresh folder each round; medians, spread and
// the ratio are printed.
// usage: bench_messagefolders [COMMANDS [ROUNDS]]

#include "benchcompare.h"
#include "cplugincommand.h"
#include "messagingprocessor.h"
#include "messengeruserinfolist.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLoggingCategory>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>

namespace {

CPluginCommand command(int i)
{
    CPluginCommand c;
    c.setCommand(QStringLiteral("sendActionMessage"));
    c.addParameter(QStringLiteral("uid"), QStringLiteral("cmd-%1").arg(i));
    c.addParameter(QStringLiteral("emailSubject"), QStringLiteral("Document %1 needs your signature").arg(i));
    c.addParameter(QStringLiteral("emailMessage"), QStringLiteral("<p>Please sign document %1.</p><hr/>").arg(i));
    MessengerUserInfo receiver(QStringLiteral("user-%1").arg(i % 50), QStringLiteral("u%1@example.org").arg(i % 50),
                               MessengerUserInfo::AlwaysSendEmail, 3, false);
    receiver.setUserLang(QStringLiteral("de"));
    c.addParameter(QStringLiteral("receivers"), QVariant::fromValue(MessengerUserInfoList({receiver})));
    return c;
}

double ours(const QList<CPluginCommand> &commands)
{
    QTemporaryDir tmp;
    MessagingProcessor processor;
    processor.setMessagingFolder(tmp.path());
    QElapsedTimer timer;
    timer.start();
    for (const CPluginCommand &c : commands) {
        if (!processor.saveMessageCommand(c))
            return -1;
    }
    const QDir inbox = processor.messagesDir(QStringLiteral("inbox"));
    const QDir temp = MessagingProcessor::subdir(inbox, QStringLiteral("temp"));
    const QDir backup = MessagingProcessor::subdir(inbox, QStringLiteral("backup"));
    for (const CPluginCommand &c : commands) {
        const QString name = c.parameter(QStringLiteral("uid")).toString() + QStringLiteral(".xml");
        const QString working = processor.move(inbox.filePath(name), temp.filePath(name));
        if (working.isEmpty() || processor.move(working, backup.filePath(name)).isEmpty())
            return -1;
    }
    const double ms = timer.nsecsElapsed() / 1e6;
    return backup.count() == uint(commands.size()) + 2 ? ms : -1;
}

// The document is serialized here as well: ours cannot store a command without doing so.
double plain(const QList<CPluginCommand> &commands)
{
    QTemporaryDir tmp;
    QDir root(tmp.path());
    root.mkpath(QStringLiteral("inbox/temp"));
    root.mkpath(QStringLiteral("inbox/backup"));
    const QString inbox = root.filePath(QStringLiteral("inbox/"));
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < commands.size(); ++i) {
        const QByteArray bytes = commands.at(i).serialize();
        QFile f(inbox + commands.at(i).parameter(QStringLiteral("uid")).toString() + QStringLiteral(".xml"));
        if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size())
            return -1;
    }
    for (const CPluginCommand &c : commands) {
        const QString name = c.parameter(QStringLiteral("uid")).toString() + QStringLiteral(".xml");
        if (!QFile::rename(inbox + name, inbox + QStringLiteral("temp/") + name)
            || !QFile::rename(inbox + QStringLiteral("temp/") + name, inbox + QStringLiteral("backup/") + name))
            return -1;
    }
    return timer.nsecsElapsed() / 1e6;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // Every store and move is logged at debug level; the figures are what counts here.
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false"));
    const int count = argc > 1 ? std::atoi(argv[1]) : 10000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;

    QList<CPluginCommand> commands;
    for (int i = 0; i < count; ++i)
        commands << command(i);

    BenchCompare compare("ms");
    const int oursSide = compare.addSide("ours (saveMessageCommand, move twice)", [&] { return ours(commands); });
    const int plainSide = compare.addSide("plain (serialize, QFile write, rename twice)", [&] { return plain(commands); });
    if (!compare.run(rounds)) {
        std::fprintf(stderr, "bench_messagefolders: a round failed\n");
        return 1;
    }
    std::printf("%d commands, %d rounds\n", count, rounds);
    compare.printSides();
    return compare.printRatio(oursSide, plainSide, 1.5) ? 0 : 2;
}
