/*
 * Runs one child process for one HTTP request and turns what it prints into the HTTP answer. run()
 * keeps the body and starts the time limit together with the process; the started signal then
 * feeds the body in, and handleFinished() judges how the run ended and splits the output. Failures
 * go through answerError(), where m_answered stops a second answer. On a live process the time
 * limit and abandon() set a flag and kill, and handleFinished() acts on that flag once the process
 * has ended.
 */
#include "mobilerpcprocess.h"

#include "mobilelog.h"

namespace {
// What a chatty program's standard error may put into the log per run; the rest is read and
// dropped, so that the program never blocks on a full pipe.
constexpr qint64 ErrorLogLimit = 4096;
} // namespace

MobileRpcProcess::MobileRpcProcess(const QString &httpSocketId, QObject *parent)
    : QProcess(parent)
    , m_httpSocketId(httpSocketId)
{
    connect(this, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), this, &MobileRpcProcess::handleFinished);
    connect(this, &QProcess::readyReadStandardError, this, &MobileRpcProcess::drainStandardError);
    connect(this, &QProcess::started, this, [this] {
        writeRequestData(m_body);
        m_body.clear();
    });
    connect(this, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
        // Only a failed start has no finished signal to come.
        if (error == QProcess::FailedToStart)
            answerError(502, QStringLiteral("the worker program did not start: ") + errorString());
    });
    m_limit.setSingleShot(true);
    // The 504 is not sent here: kill() leads to the finished signal, and handleFinished() answers
    // there. The flag is set first so that it is in place whenever that signal comes.
    connect(&m_limit, &QTimer::timeout, this, [this] {
        qCWarning(lcGateway).noquote() << "MobileRpcProcess: the run exceeded" << m_timeLimit << "ms; killed";
        m_timedOut = true;
        kill();
    });
}

void MobileRpcProcess::run(const QString &program, const QStringList &arguments, const QByteArray &body)
{
    m_body = body;
    if (m_timeLimit > 0)
        m_limit.start(m_timeLimit);
    start(program, arguments, QIODevice::ReadWrite);
}

void MobileRpcProcess::abandon()
{
    if (m_abandoned)
        return;
    m_abandoned = true;
    // With this set, answerError() returns without sending if an error is still reported for the
    // abandoned run.
    m_answered = true;
    m_limit.stop();
    qCDebug(lcGateway) << "MobileRpcProcess::abandon: the client has gone; the run is ended";
    if (state() == QProcess::NotRunning) {
        deleteLater();
        return;
    }
    kill();
}

void MobileRpcProcess::writeRequestData(const QByteArray &body)
{
    if (!body.isEmpty())
        write(body);
    closeWriteChannel();
}

void MobileRpcProcess::drainStandardError()
{
    const QByteArray text = readAllStandardError();
    // The log gets only what is left of the limit: after 4000 logged bytes, a chunk of 500 adds
    // its first 96, and later chunks are read but not logged.
    if (m_errorBytes < ErrorLogLimit && !text.isEmpty())
        qCDebug(lcGateway).noquote() << "MobileRpcProcess: standard error:"
                                     << QString::fromLocal8Bit(text.left(int(ErrorLogLimit - m_errorBytes)));
    m_errorBytes += text.size();
}

bool MobileRpcProcess::splitAnswer(const QByteArray &output, QHttpResponseHeader *header, QByteArray *body)
{
    // The first empty line ends the header, so a later one belongs to the body; the 4 skipped
    // below is the length of CR LF CR LF.
    const int end = output.indexOf("\r\n\r\n");
    if (end < 0)
        return false;
    QByteArray head = output.left(end);
    const int nul = head.indexOf('\0');
    if (nul >= 0)
        head.truncate(nul);
    *header = QHttpResponseHeader(QString::fromLatin1(head));
    *body = output.mid(end + 4);
    return header->isValid();
}

void MobileRpcProcess::handleFinished(int exitCode, QProcess::ExitStatus exitStatus)
{
    m_limit.stop();
    drainStandardError();
    qCDebug(lcGateway) << "MobileRpcProcess::handleFinished: exitCode=" << exitCode << ", exitStatus=" << exitStatus;
    if (m_abandoned) {
        deleteLater();
        return;
    }
    // Tested before the crash case, because a killed process is reported as CrashExit too and
    // would otherwise be answered 502 instead of 504.
    if (m_timedOut) {
        answerError(504, QStringLiteral("the worker program ran past its time limit"));
        return;
    }
    if (exitStatus == QProcess::CrashExit) {
        answerError(502, QStringLiteral("the worker program crashed"));
        return;
    }
    // The exit code is only logged: a program that ends with a code other than 0 but wrote a valid
    // header still has its answer delivered.
    const QByteArray output = readAllStandardOutput();
    qCDebug(lcGateway) << "MobileRpcProcess::handleFinished: " << output.size();
    QHttpResponseHeader header;
    QByteArray body;
    if (!splitAnswer(output, &header, &body)) {
        answerError(502, QStringLiteral("the worker program wrote no valid answer header"));
        return;
    }
    m_answered = true;
    emit sendResponse(header, body, m_httpSocketId);
    deleteLater();
}

void MobileRpcProcess::answerError(int status, const QString &reason)
{
    if (m_answered)
        return;
    m_answered = true;
    qCWarning(lcGateway).noquote() << "MobileRpcProcess: answering" << status << "-" << reason;
    QHttpResponseHeader header(status, status == 504 ? QStringLiteral("Gateway Timeout") : QStringLiteral("Bad Gateway"), 1, 1);
    header.setValue(QStringLiteral("Server"), QStringLiteral("MobileService"));
    header.setContentLength(0);
    emit sendResponse(header, QByteArray(), m_httpSocketId);
    deleteLater();
}
