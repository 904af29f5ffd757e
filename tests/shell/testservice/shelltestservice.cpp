/*
 * Turns the life of a service process into lines of a trace file and lets environment variables
 * choose how that life goes. Each handler combines a trace line with a call of the base class. A
 * start runs the common start first, traces the process state, registers the clean-up rules and
 * then ends in a simulated failure or in afterStart(). Nothing is kept in members here; the
 * variables are read when they are needed.
 */
#include "shelltestservice.h"

#include "inisettings.h"
#include "quvservices.h"
#include "quvsymetriccrypt.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Entries under /proc/self/fd are symbolic links, so a descriptor redirected to /dev/null gives
// "/dev/null" and a closed one gives an empty text.
QByteArray fdTarget(int fd)
{
    return QFile::symLinkTarget(QStringLiteral("/proc/self/fd/%1").arg(fd)).toLocal8Bit();
}

// 0 means that no event loop runs, or that there is no application object yet.
int loopLevel()
{
    return QCoreApplication::instance() ? QCoreApplication::instance()->thread()->loopLevel() : 0;
}

} // namespace

ShellTestService::ShellTestService(int argc, char **argv, const QString &name)
    : QUVServiceBase(argc, argv, QUVServices::baseName(QUVServices::SvcMessenger), name)
{
    setServiceDescription(QStringLiteral("The service is sending messages between client users and sending emails."));
    setServiceId(QUVServices::id(QUVServices::SvcMessenger));
    setSpecialIni(serviceId() + QStringLiteral(".ini"));
    // Like the messenger, it also registers in the databases of its dependent companies.
    setRegistersDependentCompanies(true);
    IniSettings::setCryptFunctions(
        [](const QByteArray &data, const QByteArray &key) { return QUVSymetricCrypt::encrypt(data, key); },
        [](const QByteArray &data, const QByteArray &key) { return QUVSymetricCrypt::decrypt(data, key); });

    const int checkMsecs = qEnvironmentVariableIntValue("QUV_TESTSERVICE_CHECK_MS");
    if (checkMsecs > 0)
        setConnectionCheckInterval(checkMsecs);
    // Unlike the check interval above, this is passed on even when the variable is unset, then as
    // 0.
    setLogResetTimerInterval(qEnvironmentVariableIntValue("QUV_TESTSERVICE_LOG_RESET_MS"));
}

ShellTestService::~ShellTestService() = default;

void ShellTestService::start()
{
    QUVServiceBase::start();
    // The mask can only be read by setting it, so the second call puts the old one back.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    // Fields are separated by blanks because the fixture's startFields() splits there. The umask
    // is in octal without leading zeros: 022 appears as "umask=22".
    trace("start pid=" + QByteArray::number(qlonglong(::getpid()))
          + " sid=" + QByteArray::number(qlonglong(::getsid(0)))
          + " pgid=" + QByteArray::number(qlonglong(::getpgid(0)))
          + " umask=" + QByteArray::number(uint(mask), 8)
          + " cwd=" + QDir::currentPath().toLocal8Bit()
          + " fd0=" + fdTarget(0) + " fd1=" + fdTarget(1) + " fd2=" + fdTarget(2)
          + " loop=" + QByteArray::number(loopLevel())
          + " started=" + (isStartSucceeded() ? "true" : "false"));
    if (!isStartSucceeded())
        return;
    traceEnvironment();

    // Clean-up rules as a service registers them: "table,date field,days[,condition]" and
    // "table,date field,count".
    const QStringList age = qEnvironmentVariable("QUV_TESTSERVICE_AGE_RULE").split(QLatin1Char(','));
    // "a,b,30,x=1,y=2" gives five parts; those after the third are joined again, so a condition
    // may contain commas. An unset variable gives one empty part and registers nothing.
    if (age.size() >= 3)
        addDeleteTableEntries(age.at(0), age.at(1), age.at(2).toInt(), serviceId(), age.mid(3).join(QLatin1Char(',')));
    const QStringList count = qEnvironmentVariable("QUV_TESTSERVICE_COUNT_RULE").split(QLatin1Char(','));
    if (count.size() == 3)
        addDeleteTableEntriesLimit(count.at(0), count.at(1), count.at(2).toInt());

    const QByteArray failure = qgetenv("QUV_TESTSERVICE_FAIL_START");
    if (!failure.isEmpty()) {
        // The text is set before the stop, and the return keeps afterStart() from running.
        startError(QString::fromLocal8Bit(failure));
        stopInStart();
        return;
    }
    afterStart();
}

void ShellTestService::stop()
{
    trace("stop loop=" + QByteArray::number(loopLevel()));
    const QString reason = qEnvironmentVariable("QUV_TESTSERVICE_STOP_ERROR");
    if (!reason.isEmpty())
        setStopErrorText(reason);
    QUVServiceBase::stop();
}

void ShellTestService::processCommand(int code)
{
    trace("command " + QByteArray::number(code));
    // The base class handles the command first, so the variables traced next show any change it
    // made.
    QUVServiceBase::processCommand(code);
    traceEnvironment();
}

void ShellTestService::traceEnvironment() const
{
    const QStringList names = qEnvironmentVariable("QUV_TESTSERVICE_ENV_NAMES").split(QLatin1Char(','), Qt::SkipEmptyParts);
    for (const QString &name : names) {
        trace("env " + name.toLocal8Bit() + (qEnvironmentVariableIsSet(name.toLocal8Bit().constData())
                                                  ? '=' + qgetenv(name.toLocal8Bit().constData())
                                                  : QByteArray(" unset")));
    }
}

void ShellTestService::trace(const QByteArray &line) const
{
    const QString path = qEnvironmentVariable("QUV_TESTSERVICE_TRACE");
    if (path.isEmpty())
        return;
    // Opening and closing the file for each line puts every event on disk at once, where a polling
    // test finds it.
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Append))
        file.write(line + '\n');
}
