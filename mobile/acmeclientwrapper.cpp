/*
 * Runs an external ACME client as a child process and reports the outcome through the
 * finished(bool) signal. Settings reach the client through its environment, the domain and file
 * paths through its arguments. start() checks the directory and the program path first, then
 * returns while the process runs; QProcess's signals drive the rest. A refused start, a failed
 * launch and an ended process all lead to finished(), so a caller needs to watch just that.
 * Program, domain and settings are read at start(), so they must be set before it.
 */
#include "acmeclientwrapper.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMetaObject>
#include <QtDebug>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

const char AcmeClientWrapper::DirectoryUrlVariable[] = "QUV_ACME_DIRECTORY_URL";
const char AcmeClientWrapper::EmailVariable[] = "QUV_ACME_EMAIL";
const char AcmeClientWrapper::CaBundleVariable[] = "QUV_ACME_CA_BUNDLE";

namespace {

// A file that cannot be opened reads as an empty array, the same as an empty file.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

AcmeClientWrapper::AcmeClientWrapper(QObject *parent)
    : QObject(parent)
    , m_process(new QProcess(this))
    , m_program(QCoreApplication::applicationDirPath() + QStringLiteral("/acme-client"))
    , m_challengeDirectory(QDir(QDir::tempPath()).absoluteFilePath(QStringLiteral("quvacme")))
    , m_environment(QProcessEnvironment::systemEnvironment())
{
    // A failure is just logged here, as start() repeats the check and reports it through
    // finished().
    QString error;
    if (!prepareDirectory(m_challengeDirectory, &error))
        qWarning().noquote() << "AcmeClientWrapper::AcmeClientWrapper: " + error;
    connect(m_process, &QProcess::started, this, &AcmeClientWrapper::processStarted);
    connect(m_process, qOverload<int, QProcess::ExitStatus>(&QProcess::finished), this,
            &AcmeClientWrapper::processFinished);
    connect(m_process, &QProcess::stateChanged, this, &AcmeClientWrapper::processStateChanged);
    connect(m_process, &QProcess::readyReadStandardOutput, this, &AcmeClientWrapper::processReadStandardOutput);
    connect(m_process, &QProcess::readyReadStandardError, this, &AcmeClientWrapper::processReadStandardError);
    connect(m_process, &QProcess::errorOccurred, this, &AcmeClientWrapper::processErrorOccurred);
}

void AcmeClientWrapper::setProgram(const QString &path)
{
    m_program = path;
}

QString AcmeClientWrapper::program() const
{
    return m_program;
}

void AcmeClientWrapper::setAcmeSettings(const QString &directoryUrl, const QString &email, const QString &caBundle)
{
    const QPair<const char *, QString> values[] = {
        {DirectoryUrlVariable, directoryUrl}, {EmailVariable, email}, {CaBundleVariable, caBundle}};
    for (const auto &v : values) {
        // Removing the variable also drops a value inherited from the service's own environment,
        // which m_environment starts as a copy of.
        if (v.second.isEmpty())
            m_environment.remove(QLatin1String(v.first));
        else
            m_environment.insert(QLatin1String(v.first), v.second);
    }
}

void AcmeClientWrapper::setDomain(const QString &domain)
{
    m_domain = domain;
    qDebug().noquote() << "AcmeClientWrapper::setDomain: " + domain;
}

QString AcmeClientWrapper::challengeDirectory() const
{
    return m_challengeDirectory;
}

QString AcmeClientWrapper::certificateFile() const
{
    return m_challengeDirectory + QStringLiteral("/mobile_certificate.crt");
}

QString AcmeClientWrapper::keyFile() const
{
    return m_challengeDirectory + QStringLiteral("/mobile_certificate.key");
}

QString AcmeClientWrapper::accountKeyFile() const
{
    return m_challengeDirectory + QStringLiteral("/mobile_certificate.user.key");
}

bool AcmeClientWrapper::isRunning() const
{
    // A process that is still starting counts as running too.
    return m_process->state() != QProcess::NotRunning;
}

QByteArray AcmeClientWrapper::certificate() const
{
    // Both files are needed: a key without its certificate, or the reverse, gives an empty array.
    if (!QFileInfo::exists(keyFile()) || !QFileInfo::exists(certificateFile()))
        return QByteArray();
    return readAll(keyFile()) + readAll(certificateFile());
}

QByteArray AcmeClientWrapper::certificateChain() const
{
    return QFileInfo::exists(certificateFile()) ? readAll(certificateFile()) : QByteArray();
}

void AcmeClientWrapper::clear()
{
    // A file that is already gone does no harm: remove() returns false and the result is ignored.
    QFile::remove(certificateFile());
    QFile::remove(keyFile());
}

// Creates the directory or takes an existing one, then checks type, owner and mode in that order.
// The first failed check ends it with the reason in *error, which must not be null.
bool AcmeClientWrapper::prepareDirectory(const QString &path, QString *error)
{
    const QByteArray name = QFile::encodeName(path);
    // An existing name is no error yet; the checks below decide whether it can be used. Just the
    // last level is made, so the parent must exist.
    if (::mkdir(name.constData(), 0700) != 0 && errno != EEXIST) {
        *error = QStringLiteral("cannot make ") + path + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    // The temporary folder is shared by every user: whoever made this name first could read
    // our keys or plant the tokens we serve.
    struct stat st{};
    // lstat() does not follow links, so a link to a directory fails the S_ISDIR test, where stat()
    // would accept it.
    if (::lstat(name.constData(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        *error = path + QStringLiteral(" is not a directory of its own (a link or a file)");
        return false;
    }
    // Must come before the chmod: a process running as root could change another user's directory,
    // and the call would not reveal the wrong owner.
    if (st.st_uid != ::geteuid()) {
        *error = path + QStringLiteral(" belongs to another user");
        return false;
    }
    // The mask includes the setuid, setgid and sticky bits, so 0755 and 02700 are both set back to
    // 0700. An unusual umask can also leave a directory made above with fewer rights than 0700.
    if ((st.st_mode & 07777) != 0700 && ::chmod(name.constData(), 0700) != 0) {
        *error = QStringLiteral("cannot restrict ") + path;
        return false;
    }
    return true;
}

// The signal is queued, so it arrives from the event loop after start() has returned, and a caller
// may connect right after the call. It is dropped if this object is destroyed first.
void AcmeClientWrapper::fail(const QString &reason)
{
    qWarning().noquote() << "AcmeClientWrapper::start: " + reason;
    // As a run that failed, so that whoever waits for the outcome undoes what it set up.
    QMetaObject::invokeMethod(this, [this] { emit finished(false); }, Qt::QueuedConnection);
}

void AcmeClientWrapper::start()
{
    // Returns without a finished() of its own; the run in progress will send one.
    if (isRunning()) {
        qWarning("AcmeClientWrapper::start: the client still runs");
        return;
    }
    // Checked again for each run, as the directory may have been removed or replaced since the
    // constructor ran.
    QString error;
    if (!prepareDirectory(m_challengeDirectory, &error)) {
        fail(error);
        return;
    }
    if (!QFileInfo(m_program).isAbsolute()) {
        fail(QStringLiteral("the ACME client must be given by an absolute path: ") + m_program);
        return;
    }
    // Passed as a list without a shell, so a path with spaces stays one argument; the joined text
    // below is just for the log. The account key's path follows -u while that file is missing and
    // -U once it exists.
    const QStringList arguments{QStringLiteral("sign"),
                                QStringLiteral("-c"),
                                QStringLiteral("-D"),
                                m_domain,
                                QStringLiteral("-P"),
                                m_challengeDirectory,
                                QStringLiteral("-k"),
                                keyFile(),
                                QStringLiteral("-o"),
                                certificateFile(),
                                QFileInfo::exists(accountKeyFile()) ? QStringLiteral("-U") : QStringLiteral("-u"),
                                accountKeyFile()};
    qDebug().noquote() << "AcmeClientWrapper::start: " + m_program + QLatin1Char(' ') + arguments.join(QLatin1Char(' '));
    // Has to be set before the launch, as a running process keeps the environment it started with.
    m_process->setProcessEnvironment(m_environment);
    m_process->start(m_program, arguments, QIODevice::ReadWrite);
}

void AcmeClientWrapper::processStarted()
{
    qDebug("AcmeClientWrapper::processStarted");
}

void AcmeClientWrapper::processFinished(int exitCode, QProcess::ExitStatus exitStatus)
{
    qDebug().noquote() << "AcmeClientWrapper::processFinished: exitCode=" + QString::number(exitCode)
            + ", exitStatus" + QString::number(int(exitStatus));
    // Both conditions are needed, since the exit code means nothing after a crash: code 0 with
    // CrashExit is still a failure.
    emit finished(exitCode == 0 && exitStatus == QProcess::NormalExit);
}

void AcmeClientWrapper::processStateChanged(QProcess::ProcessState newState)
{
    qDebug().noquote() << "AcmeClientWrapper::processStateChanged: newState=" + QString::number(int(newState));
}

void AcmeClientWrapper::processReadStandardOutput()
{
    // Reading also empties QProcess's buffer, which would otherwise keep growing during the run.
    qDebug().noquote() << "AcmeClientWrapper::processReadStandardOutput:" + QString::fromLocal8Bit(m_process->readAllStandardOutput());
}

void AcmeClientWrapper::processReadStandardError()
{
    qDebug().noquote() << "AcmeClientWrapper::processReadStandardError:" + QString::fromLocal8Bit(m_process->readAllStandardError());
}

// Other errors are just logged. After a crash QProcess sends its own finished signal, so emitting
// here as well would report one run twice.
void AcmeClientWrapper::processErrorOccurred(QProcess::ProcessError error)
{
    qDebug().noquote() << "AcmeClientWrapper::processErrorOccurred: error=" + QString::number(int(error));
    // A program that never ran sends no finished: the run ends here instead.
    if (error == QProcess::FailedToStart)
        emit finished(false);
}
