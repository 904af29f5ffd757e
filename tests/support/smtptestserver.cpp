/*
 * Starts the Python mail server as a child process, learns its port and other details from the
 * lines it prints, and reads received mail back from the JSON files in the mail folder. The
 * constructor does all the starting and blocks until a port is known or the start has failed. The
 * other calls then work on that folder or on the values kept from the start.
 */
#include "smtptestserver.h"

#include "testsupport.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QThread>

namespace QuvTest {

QString smtpServerPython()
{
    // The search runs once per process, and an empty result is kept as well, so later servers do
    // not repeat it.
    static const QString found = [] {
        // The system's Python first: that is where the distribution's aiosmtpd lives, also when
        // another Python comes first on PATH.
        for (const QString &candidate : { QStringLiteral("/usr/bin/python3"), QStringLiteral("python3") }) {
            QProcess p;
            p.start(candidate, { QStringLiteral("-c"), QStringLiteral("import aiosmtpd") });
            if (p.waitForFinished(10000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0)
                return candidate;
        }
        return QString();
    }();
    return found;
}

SmtpTestServer::SmtpTestServer(const Options &options)
    : m_options(options)
{
    const QString python = smtpServerPython();
    if (python.isEmpty()) {
        m_error = QStringLiteral("no Python 3 with aiosmtpd (package python3-aiosmtpd)");
        // In CI the skip reason stays empty, so QUV_SMTP_SERVER goes on to its check and fails
        // with m_error.
        if (qEnvironmentVariableIsEmpty("CI"))
            m_skip = m_error;
        return;
    }
    QDir(m_dir.path()).mkpath(QStringLiteral("mail"));
    QStringList args { sourceDir() + QStringLiteral("/tests/support/smtpserver.py"),
                       QStringLiteral("--mode"), options.mode,
                       QStringLiteral("--maildir"), m_dir.filePath(QStringLiteral("mail")),
                       QStringLiteral("--certdir"), m_dir.path() };
    auto add = [&args](const char *flag, const QString &value) {
        if (!value.isEmpty())
            args << QLatin1String(flag) << value;
    };
    add("--user", options.user);
    add("--password", options.password);
    add("--token", options.token);
    add("--refresh-token", options.refreshToken);
    if (options.tokenEndpoint)
        args << QStringLiteral("--token-endpoint");
    if (options.requireAuth)
        args << QStringLiteral("--require-auth");
    m_process.setProcessChannelMode(QProcess::SeparateChannels);
    m_process.start(python, args);
    QElapsedTimer timer;
    timer.start();
    while (m_port == 0 && timer.elapsed() < 20000) {
        // Lines already buffered are looked for first, because waitForReadyRead() waits for new
        // data. The 200 ms steps let a child that has died end the loop long before the 20 seconds
        // are over.
        if (!m_process.canReadLine() && !m_process.waitForReadyRead(200)) {
            if (m_process.state() == QProcess::NotRunning)
                break;
            continue;
        }
        // The buffered lines are all read even after PORT was seen, but that line ends the outer
        // loop: CA and TOKENURL count when they come before it or together with it.
        while (m_process.canReadLine()) {
            const QString line = QString::fromUtf8(m_process.readLine()).trimmed();
            if (line.startsWith(QLatin1String("CA ")))
                m_caFile = line.mid(3);
            else if (line.startsWith(QLatin1String("TOKENURL ")))
                m_tokenUrl = line.mid(9);
            else if (line.startsWith(QLatin1String("PORT ")))
                m_port = line.mid(5).toInt();
        }
    }
    if (m_port == 0)
        m_error = QStringLiteral("SMTP test server did not start: ") + QString::fromUtf8(m_process.readAllStandardError());
}

SmtpTestServer::~SmtpTestServer()
{
    if (m_process.state() != QProcess::NotRunning) {
        // The child gets 3 seconds to end after its standard input closes, then it is killed. The
        // mail folder goes after this, when m_dir is destroyed.
        m_process.closeWriteChannel();
        if (!m_process.waitForFinished(3000)) {
            m_process.kill();
            m_process.waitForFinished(3000);
        }
    }
}

QString SmtpTestServer::address() const
{
    const QString hostPort = QStringLiteral("127.0.0.1:%1").arg(m_port);
    return m_options.mode == QLatin1String("smtps") ? QStringLiteral("smtps://") + hostPort : hostPort;
}

QList<QJsonObject> SmtpTestServer::messages() const
{
    QList<QJsonObject> out;
    const QDir dir(m_dir.filePath(QStringLiteral("mail")));
    // The order of the result is the order of the file names.
    for (const QString &name : dir.entryList({ QStringLiteral("*.json") }, QDir::Files, QDir::Name)) {
        QFile f(dir.filePath(name));
        if (f.open(QIODevice::ReadOnly))
            out << QJsonDocument::fromJson(f.readAll()).object();
    }
    return out;
}

void SmtpTestServer::clearMessages()
{
    QDir dir(m_dir.filePath(QStringLiteral("mail")));
    for (const QString &name : dir.entryList({ QStringLiteral("*.json") }, QDir::Files))
        dir.remove(name);
}

bool SmtpTestServer::waitForMessages(int count, int timeoutMs) const
{
    QElapsedTimer timer;
    timer.start();
    while (true) {
        // The count is checked before the clock, so a timeout of 0 still looks once. Mails from
        // before the call count too unless clearMessages() removed them.
        if (messages().size() >= count)
            return true;
        if (timer.elapsed() > timeoutMs)
            return false;
        QThread::msleep(20);
    }
}

} // namespace QuvTest
