#ifndef QUV_SHELLFIXTURE_H
#define QUV_SHELLFIXTURE_H

// Runs the test service program the way an administrator or systemd would, inside a private
// mount namespace (see systemfolders.h), with the fake systemctl first on PATH.

#include "systemfolders.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLibraryInfo>
#include <QLocalSocket>
#include <QMap>
#include <QProcess>
#include <QScopedPointer>
#include <QTemporaryDir>
#include <QThread>

#include <csignal>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

// One connection to a daemon's control socket.
class ControlClient
{
public:
    bool connectTo(const QString &path)
    {
        m_socket.connectToServer(path);
        return m_socket.waitForConnected(1000);
    }
    void send(const QByteArray &bytes)
    {
        m_socket.write(bytes);
        m_socket.flush();
    }
    // What arrives until `expected` bytes are in; with 0 expected, what arrives within a short
    // window (to show that nothing does).
    QByteArray receive(int expected)
    {
        QByteArray received;
        QElapsedTimer timer;
        timer.start();
        const int window = expected > 0 ? 2000 : 100;
        while ((expected == 0 || received.size() < expected) && timer.elapsed() < window) {
            if (m_socket.bytesAvailable() || m_socket.waitForReadyRead(int(window - timer.elapsed())))
                received += m_socket.readAll();
            else if (m_socket.state() != QLocalSocket::ConnectedState)
                break;
        }
        return received;
    }
    bool isConnected() { return m_socket.state() == QLocalSocket::ConnectedState; }

private:
    QLocalSocket m_socket;
};

class ShellFixture
{
public:
    struct Result
    {
        bool finished = false;
        int exitCode = -1;
        QByteArray out;
        QByteArray err;
    };

    static QString serviceName() { return QStringLiteral("Quv Zarn Messenger Service"); }
    static QString serviceId() { return QStringLiteral("quvmessengerservice"); }
    static QString program() { return QStringLiteral(QUV_TESTSERVICE_PROGRAM); }

    static QString userName()
    {
        const passwd *entry = ::getpwuid(::getuid());
        return entry ? QString::fromLocal8Bit(entry->pw_name) : QString();
    }
    // Where the daemon of the default name listens for this user.
    static QString socketFile(const QString &encodedName = QStringLiteral("quvzarnmessengerservice"))
    {
        return QStringLiteral("/var/tmp/") + encodedName + QLatin1Char('.') + userName();
    }
    static QString unitFile() { return QStringLiteral("/usr/lib/systemd/system/quvmessengerservice.service"); }

    // Fresh, empty system folders and working folder for one test.
    bool init(QString *error)
    {
        if (!QuvTest::resetPrivateSystemFolders(error))
            return false;
        // Daemons become our children when their parents end, so that a test can see how they
        // exit and nothing is left running.
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
        m_dir.reset(new QTemporaryDir);
        QDir(m_dir->path()).mkpath(QStringLiteral("systemctl"));
        return m_dir->isValid();
    }

    // Ends every daemon a test left running and collects the ended ones.
    void cleanup()
    {
        for (const qint64 pid : daemonPids()) {
            if (::kill(pid_t(pid), 0) == 0)
                ::kill(pid_t(pid), SIGKILL);
        }
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        m_dir.reset();
    }

    QString dir() const { return m_dir->path(); }
    // The service's data folder (the system settings' "DataDir" written by writeServiceSettings).
    QString dataDir() const { return dir() + QStringLiteral("/data/") + serviceId(); }
    static QString systemSettingsFile()
    {
        return QLibraryInfo::location(QLibraryInfo::SettingsPath) + QStringLiteral("/QuvZarn/Server.conf");
    }

    // What a service start needs: a common settings file naming a database (by default a
    // SQLite file in the test's folder) and a data folder in the test's folder.
    void writeServiceSettings(const QByteArray &commonSettings = QByteArray())
    {
        const QByteArray common = commonSettings.isEmpty()
            ? "dbType = sqlite\ndbName = " + QFile::encodeName(dir()) + "/service.db\n"
            : commonSettings;
        writeFile(QStringLiteral("/etc/quvzarn/quvservices.ini"), common);
        QDir().mkpath(QFileInfo(systemSettingsFile()).absolutePath());
        writeFile(systemSettingsFile(), "[General]\nDataDir=" + QFile::encodeName(dir()) + "/data\n");
    }
    QString firstLog() const { return dir() + QStringLiteral("/quvmessengerservice.log"); }

    QProcessEnvironment environment() const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("PATH"), QStringLiteral(QUV_FAKES_BIN_DIR ":") + env.value(QStringLiteral("PATH")));
        env.insert(QStringLiteral("TMPDIR"), dir());
        env.insert(QStringLiteral("QUV_FAKE_SYSTEMCTL_DIR"), dir() + QStringLiteral("/systemctl"));
        env.insert(QStringLiteral("QUV_TESTSERVICE_TRACE"), dir() + QStringLiteral("/trace"));
        return env;
    }

    Result run(const QStringList &arguments, const QProcessEnvironment &env)
    {
        QProcess process;
        process.setProcessEnvironment(env);
        process.start(program(), arguments);
        Result result;
        result.finished = process.waitForFinished(20000);
        result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
        result.out = process.readAllStandardOutput();
        result.err = process.readAllStandardError();
        return result;
    }
    Result run(const QStringList &arguments) { return run(arguments, environment()); }

    // What the fake systemctl prints and returns for a command word.
    void answer(const QString &command, const QByteArray &output, int exitCode = 0)
    {
        writeFile(dir() + QStringLiteral("/systemctl/") + command + QStringLiteral(".out"), output);
        writeFile(dir() + QStringLiteral("/systemctl/") + command + QStringLiteral(".exit"), QByteArray::number(exitCode));
    }
    // The same for the n-th call of that command word only.
    void answer(const QString &command, int nth, const QByteArray &output, int exitCode = 0)
    {
        answer(command + QLatin1Char('.') + QString::number(nth), output, exitCode);
    }
    QStringList calls() const { return lines(dir() + QStringLiteral("/systemctl/calls")); }

    QStringList trace() const { return lines(dir() + QStringLiteral("/trace")); }
    QStringList trace(const QString &prefix) const { return trace().filter(QRegExp(QLatin1Char('^') + QRegExp::escape(prefix))); }
    // Polls the trace until `count` lines begin with `prefix`.
    bool waitForTrace(const QString &prefix, int count = 1, int timeoutMs = 5000) const
    {
        QElapsedTimer timer;
        timer.start();
        while (trace(prefix).size() < count) {
            if (timer.elapsed() > timeoutMs)
                return false;
            QThread::msleep(5);
        }
        return true;
    }
    // The key=value fields of the n-th start line.
    QMap<QString, QString> startFields(int n = 0) const
    {
        QMap<QString, QString> fields;
        const QStringList starts = trace(QStringLiteral("start "));
        if (n >= starts.size())
            return fields;
        for (const QString &field : starts.at(n).split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
            const int eq = field.indexOf(QLatin1Char('='));
            if (eq > 0)
                fields.insert(field.left(eq), field.mid(eq + 1));
        }
        return fields;
    }
    QList<qint64> daemonPids() const
    {
        QList<qint64> pids;
        if (!m_dir)
            return pids;
        for (int i = 0; i < trace(QStringLiteral("start ")).size(); ++i)
            pids << startFields(i).value(QStringLiteral("pid")).toLongLong();
        return pids;
    }

    // Waits for a daemon (our child once orphaned) to end; its exit code, or -1 when it was
    // killed by a signal, or -2 when it still runs after the time-out.
    static int waitForExit(qint64 pid, int timeoutMs = 5000)
    {
        QElapsedTimer timer;
        timer.start();
        for (;;) {
            int status = 0;
            const pid_t done = ::waitpid(pid_t(pid), &status, WNOHANG);
            if (done == pid_t(pid))
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            if (done < 0 || timer.elapsed() > timeoutMs)
                return -2;
            QThread::msleep(5);
        }
    }

    static QByteArray readFile(const QString &path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    static void writeFile(const QString &path, const QByteArray &content)
    {
        QFile file(path);
        if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            file.write(content);
    }

private:
    static QStringList lines(const QString &path)
    {
        return QString::fromLocal8Bit(readFile(path)).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

    QScopedPointer<QTemporaryDir> m_dir;
};

#endif
