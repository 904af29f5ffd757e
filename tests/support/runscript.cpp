#include "runscript.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QThread>
#include <QtTest>

#include <csignal>

namespace QuvTest {

namespace {

// Whether a process of the group still runs. An ended one that nobody has reaped yet writes
// nothing and does not count: the machine's first process may take its time to reap orphans.
bool groupRuns(qint64 group)
{
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        bool isPid = false;
        entry.toLongLong(&isPid);
        if (!isPid)
            continue;
        QFile stat(QStringLiteral("/proc/") + entry + QStringLiteral("/stat"));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        // "pid (name) state ppid pgrp ...": the name may hold blanks and parentheses.
        const QByteArray line = stat.readAll();
        const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
        if (fields.size() > 2 && fields.at(2).toLongLong() == group && fields.at(0) != "Z")
            return true;
    }
    return false;
}

bool waitForGroupEnd(qint64 group, int msecs)
{
    const QDeadlineTimer deadline(msecs);
    while (groupRuns(group)) {
        if (deadline.hasExpired())
            return false;
        QThread::msleep(50);
    }
    return true;
}

} // namespace

RunScript::RunScript(const QString &program)
    : m_program(program)
    , m_environment(QProcessEnvironment::systemEnvironment())
{
    m_environment.insert(QStringLiteral("QUV_RUN_DIR"), runDir());
    m_environment.insert(QStringLiteral("QUV_RUN_NO_BUILD"), QStringLiteral("1"));
    m_environment.insert(QStringLiteral("QUV_BUILD_DIR"), qEnvironmentVariable("QUV_TEST_BINARY_DIR"));
    m_process.setProcessChannelMode(QProcess::MergedChannels);
    QDir().mkpath(runDir() + QStringLiteral("/settings"));
    QDir().mkpath(runDir() + QStringLiteral("/data"));
}

RunScript::~RunScript()
{
    stop();
}

QString RunScript::runDir() const
{
    return m_dir.path() + QStringLiteral("/run");
}

void RunScript::setEnvironment(const QString &name, const QString &value)
{
    m_environment.insert(name, value);
}

bool RunScript::start(QString *error)
{
    const QString script = qEnvironmentVariable("QUV_TEST_SOURCE_DIR") + QStringLiteral("/scripts/run.sh");
    m_process.setProcessEnvironment(m_environment);
    // A child of ours leads no group, so setsid makes one without a fork of its own: the
    // group's id is the child's (unshare and sh exec too). The run gets a /var/tmp of its own:
    // the control socket there is one per program name and user, and a run of another test or
    // of the machine's user would otherwise answer there and refuse this one.
    m_process.start(QStringLiteral("unshare"),
                    {QStringLiteral("--mount"), QStringLiteral("--propagation"), QStringLiteral("private"), QStringLiteral("sh"),
                     QStringLiteral("-c"),
                     QStringLiteral("mount -t tmpfs -o mode=1777 tmpfs /var/tmp && exec setsid bash \"$0\" \"$1\""),
                     script, m_program});
    if (!m_process.waitForStarted(10000)) {
        *error = QStringLiteral("run.sh did not start: ") + m_process.errorString();
        return false;
    }
    m_group = m_process.processId();
    return true;
}

bool RunScript::isRunning() const
{
    return m_process.state() == QProcess::Running;
}

QByteArray RunScript::output()
{
    m_output += m_process.readAll();
    return m_output;
}

bool RunScript::waitUntil(const std::function<bool()> &ready, int msecs, QString *error)
{
    const bool done = QTest::qWaitFor([&] { return !isRunning() || ready(); }, msecs) && isRunning();
    if (!done)
        *error = QString::fromUtf8(output().right(3000));
    return done;
}

void RunScript::stop()
{
    if (m_group <= 0)
        return;
    ::kill(pid_t(-m_group), SIGTERM);
    m_process.waitForFinished(10000);
    if (!waitForGroupEnd(m_group, 10000)) {
        ::kill(pid_t(-m_group), SIGKILL);
        waitForGroupEnd(m_group, 5000);
    }
    m_process.waitForFinished(1000);
    output();
    m_group = 0;
}

} // namespace QuvTest
