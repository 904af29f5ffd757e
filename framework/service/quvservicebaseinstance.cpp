// One running instance per control socket: which settings folder the instance that answers on
// this program's socket serves, a second run refused while one answers, and the command-line
// actions kept off an instance of another settings folder.
#include "quvservicebase.h"

#include "qtservicebase_p.h"
#include "qtservicesocket.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtDebug>

#include <cstdio>

namespace {

void printError(const QString &text)
{
    const QByteArray bytes = text.toLocal8Bit();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stderr);
    std::fflush(stderr);
}

} // namespace

QString QUVServiceBase::instanceFolder() const
{
    // One spelling per folder, so that "-home run/settings" and "-home ./run/settings/" name
    // the same instance.
    const QFileInfo info(settingsDir());
    const QString canonical = info.canonicalFilePath();
    return canonical.isEmpty() ? QDir::cleanPath(info.absoluteFilePath()) : canonical;
}

QUVServiceBase::Answering QUVServiceBase::answeringInstance() const
{
    Answering result;
    const QString name = serviceBasePrivate()->controller.serviceName();
    result.socket = socketPath(name);
    // A socket file left by a dead run refuses the connection and so answers nothing.
    result.answers = sendCmd(name, QStringLiteral("alive"));
    if (!result.answers)
        return result;
    const QByteArray folder = queryCmd(name, QStringLiteral("home"));
    if (folder.startsWith('/'))
        result.folder = QFile::decodeName(folder);
    return result;
}

bool QUVServiceBase::refuseWhileAnswered()
{
    const Answering other = answeringInstance();
    if (!other.answers)
        return false;
    const QString where = other.folder.isEmpty() ? QString()
                                                 : QStringLiteral("uses the settings folder %1 and ").arg(other.folder);
    const QString text = QStringLiteral("The service %1 is already running. It %2answers on %3; a second instance "
                                        "needs a control socket of its own: start it with -name and a name of its own.")
                             .arg(serviceName(), where, other.socket);
    qWarning().noquote() << "QUVServiceBase::exec: " + text;
    setErrorText(text);
    return true;
}

bool QUVServiceBase::refuseOtherInstance(const QString &consequence) const
{
    const Answering other = answeringInstance();
    const QString own = instanceFolder();
    // An instance that cannot tell its folder is taken as the one named, as before.
    if (!other.answers || other.folder.isEmpty() || other.folder == own)
        return false;
    const QString text = QStringLiteral("The service %1 that answers on %2 runs with the settings folder %3, not with %4")
                             .arg(serviceName(), other.socket, other.folder, own);
    qWarning().noquote() << "QUVServiceBase::exec: " + text;
    printError(text + (consequence.isEmpty() ? QString() : QStringLiteral("; ") + consequence) + QLatin1Char('\n'));
    return true;
}
