#include "shelltestservice.h"

#include "quvservices.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <sys/stat.h>
#include <unistd.h>

namespace {

QByteArray fdTarget(int fd)
{
    return QFile::symLinkTarget(QStringLiteral("/proc/self/fd/%1").arg(fd)).toLocal8Bit();
}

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
}

ShellTestService::~ShellTestService() = default;

void ShellTestService::start()
{
    QUVServiceBase::start();
    const mode_t mask = ::umask(0);
    ::umask(mask);
    trace("start pid=" + QByteArray::number(qlonglong(::getpid()))
          + " sid=" + QByteArray::number(qlonglong(::getsid(0)))
          + " pgid=" + QByteArray::number(qlonglong(::getpgid(0)))
          + " umask=" + QByteArray::number(uint(mask), 8)
          + " cwd=" + QDir::currentPath().toLocal8Bit()
          + " fd0=" + fdTarget(0) + " fd1=" + fdTarget(1) + " fd2=" + fdTarget(2)
          + " loop=" + QByteArray::number(loopLevel()));
    const QByteArray failure = qgetenv("QUV_TESTSERVICE_FAIL_START");
    if (!failure.isEmpty()) {
        startError(QString::fromLocal8Bit(failure));
        stopInStart();
    }
}

void ShellTestService::stop()
{
    trace("stop loop=" + QByteArray::number(loopLevel()));
    QUVServiceBase::stop();
}

void ShellTestService::processCommand(int code)
{
    trace("command " + QByteArray::number(code));
    QUVServiceBase::processCommand(code);
}

void ShellTestService::trace(const QByteArray &line) const
{
    const QString path = qEnvironmentVariable("QUV_TESTSERVICE_TRACE");
    if (path.isEmpty())
        return;
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Append))
        file.write(line + '\n');
}
