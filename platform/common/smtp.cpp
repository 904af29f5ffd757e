/*
 * Sends mail for one client object, either queued in the background or blocking the caller. send()
 * queues a job, startNext() runs one job at a time on a shared thread pool, and the watcher calls
 * jobDone() on completion, which emits the result and starts the next one. sendBlocking() and
 * testConnection() go through runBlocking() with a session of their own. Both ways turn the
 * settings into a snapshot with config() and record the result through finish(), so the last
 * error, the traffic log and renewed tokens are shared between them.
 */
#include "smtp.h"

#include "smtp_p.h"

#include <QDebug>
#include <QRegularExpression>
#include <QThreadPool>
#include <QtConcurrent>

namespace {

// Shared by all clients and atomic, so it can be changed while clients on other threads read it.
std::atomic<int> g_defaultTimeout { 60000 };
const int kMaxTrafficLines = 2000;

// The workers of all mail clients: SMTP exchanges wait on the network, so they get threads of
// their own and never hold up the process's general pool.
QThreadPool *mailPool()
{
    // Created once on first use and never deleted, so it does not depend on the order in which
    // static objects are destroyed. Idle threads end after 30 seconds.
    static QThreadPool *pool = [] {
        auto *p = new QThreadPool;
        p->setMaxThreadCount(8);
        p->setExpiryTimeout(30000);
        return p;
    }();
    return pool;
}

// Maps the accepted spellings to one form, so " CRAM-MD5 " becomes "crammd5". Empty text is valid
// and stays empty; an unknown method comes back trimmed and in lower case with ok set to false.
QString normalisedAuthentication(const QString &text, bool *ok)
{
    const QString t = text.trimmed().toLower();
    *ok = true;
    if (t.isEmpty() || t == QLatin1String("plain") || t == QLatin1String("login") || t == QLatin1String("xoauth2"))
        return t;
    if (t == QLatin1String("crammd5") || t == QLatin1String("cram-md5"))
        return QStringLiteral("crammd5");
    *ok = false;
    return t;
}

} // namespace

// ---------------------------------------------------------------------------------------------

SmtpConfig SmtpPrivate::config() const
{
    // The result is a copy of the settings, so a setter called while a job runs affects only later
    // runs. Problems go into configError instead of stopping here.
    SmtpConfig c;
    QString text = server.trimmed();
    bool implicitScheme = false;
    bool plainScheme = false;
    if (text.startsWith(QLatin1String("smtps://"), Qt::CaseInsensitive)) {
        implicitScheme = true;
        text = text.mid(8);
    } else if (text.startsWith(QLatin1String("smtp://"), Qt::CaseInsensitive)) {
        plainScheme = true;
        text = text.mid(7);
    }
    Q_UNUSED(plainScheme)
    text = text.section(QLatin1Char('/'), 0, 0);
    int textPort = 0;
    static const QRegularExpression hostPort(QStringLiteral("^(\\[[0-9A-Fa-f:.]+\\]|[A-Za-z0-9._-]+)(?::([0-9]{1,5}))?$"));
    const QRegularExpressionMatch m = hostPort.match(text);
    if (text.isEmpty())
        c.configError = QStringLiteral("no mail server set");
    else if (!m.hasMatch())
        c.configError = QStringLiteral("invalid mail server: %1").arg(server);
    else {
        c.host = m.captured(1);
        textPort = m.captured(2).toInt();
    }
    // A port set with setPort() wins over the one in the server text.
    const int chosenPort = port > 0 ? port : textPort;
    // Needed because the pattern admits five digits, such as 99999, and setPort() takes any int.
    if (chosenPort > 65535)
        c.configError = QStringLiteral("invalid mail server port: %1").arg(chosenPort);

    // An explicit setSecurity() comes first, then the smtps scheme, then the SSL flag. The flag
    // alone means TLS from the start on port 465 or with no port given, and STARTTLS on any other
    // port such as 587.
    if (securitySet)
        c.security = security;
    else if (implicitScheme)
        c.security = Smtp::SecuritySsl;
    else if (useSsl)
        c.security = (chosenPort == 0 || chosenPort == 465) ? Smtp::SecuritySsl : Smtp::SecurityStartTls;
    else
        c.security = Smtp::SecurityNone;
    // Chosen after the security mode, since the default port follows from it: the SSL flag without
    // a port gives 465.
    c.port = chosenPort > 0 ? chosenPort
                            : c.security == Smtp::SecuritySsl ? 465 : c.security == Smtp::SecurityStartTls ? 587 : 25;

    bool ok = false;
    c.authentication = normalisedAuthentication(authentication, &ok);
    // Keeps an earlier server or port error instead of replacing it.
    if (!ok && c.configError.isEmpty())
        c.configError = QStringLiteral("unknown authentication method: %1").arg(authentication);
    c.userName = userName;
    c.password = password;
    c.accessToken = options.value(QStringLiteral("access_token")).toString();
    c.refreshToken = options.value(QStringLiteral("refresh_token")).toString();
    c.tokenUrl = options.value(QStringLiteral("token_url")).toString();
    c.clientId = options.value(QStringLiteral("client_id")).toString();
    c.code = options.value(QStringLiteral("code")).toString();
    c.scope = options.value(QStringLiteral("scope")).toString();
    c.caFile = caFile;
    c.verifyPeer = verifyPeer;
    c.keepTraffic = logTraffic;
    c.debug = debug;
    return c;
}

// The call's own timeout comes first, then the client's, then the process-wide default; zero or
// negative means not set.
int SmtpPrivate::effectiveTimeout(int t) const
{
    if (t > 0)
        return t;
    if (timeout > 0)
        return timeout;
    return Smtp::defaultTimeout();
}

// Runs on the client's side, after the exchange, for queued and blocking sends alike.
void SmtpPrivate::finish(const SmtpOutcome &outcome)
{
    lastError = outcome.error;
    lastMessage = outcome.message;
    if (logTraffic) {
        traffic += outcome.traffic;
        // Keeps the newest lines: with 2100 lines the first 100 are dropped.
        if (traffic.size() > kMaxTrafficLines)
            traffic = traffic.mid(traffic.size() - kMaxTrafficLines);
    }
    // Stored in the options before the signal, so the next config() uses the new token and a slot
    // already reads it. An unchanged token is not announced.
    if (!outcome.newAccessToken.isEmpty() && outcome.newAccessToken != options.value(QStringLiteral("access_token")).toString()) {
        options.insert(QStringLiteral("access_token"), outcome.newAccessToken);
        emit q->accessTokenChanged(outcome.newAccessToken);
    }
    if (!outcome.newRefreshToken.isEmpty() && outcome.newRefreshToken != options.value(QStringLiteral("refresh_token")).toString()) {
        options.insert(QStringLiteral("refresh_token"), outcome.newRefreshToken);
        emit q->refreshTokenChanged(outcome.newRefreshToken);
    }
}

SmtpOutcome SmtpPrivate::runBlocking(const QByteArray *mime, const QString &from, const QStringList &recipients, int t)
{
    // Separate from the session of the queue, which a worker thread may be using at this moment.
    // It is kept for later blocking calls.
    if (!blockingSession)
        blockingSession.reset(new SmtpSession);
    const SmtpOutcome outcome = blockingSession->run(config(), mime, from, recipients,
                                                     QDeadlineTimer(effectiveTimeout(t)), nullptr, {});
    finish(outcome);
    return outcome;
}

void SmtpPrivate::startNext()
{
    // Keeps the queue to one job at a time, so calling this while a job runs is harmless;
    // jobDone() calls it again.
    if (running || queue.isEmpty())
        return;
    // Set before the status signal, so a slot that calls send() only adds to the queue and does
    // not start a second job.
    running = true;
    current = queue.dequeue();
    emit q->status(Smtp::StatusConnecting, current.id);
    // A message that could not be built gets a future that is already finished. Its failure then
    // reaches jobDone() through the watcher, like that of any other job, and the order of the
    // queue is kept.
    if (!current.invalid.isEmpty()) {
        SmtpOutcome outcome;
        outcome.error = Smtp::InvalidMessage;
        outcome.message = current.invalid;
        QFutureInterface<SmtpOutcome> done;
        done.reportStarted();
        done.reportResult(outcome);
        done.reportFinished();
        watcher.setFuture(done.future());
        return;
    }
    if (!session)
        session.reset(new SmtpSession);
    const SmtpConfig cfg = config();
    // The time starts here and not on the worker, so waiting for a free pool thread counts against
    // the timeout.
    const QDeadlineTimer deadline(effectiveTimeout(0));
    SmtpSession *s = session.get();
    const SmtpJob job = current;
    Smtp *client = q;
    const QString id = job.id;
    SmtpSession::StatusHook hook = [client, id](int st) {
        // Runs on the worker; the event goes to the client's thread and is dropped with it.
        QMetaObject::invokeMethod(client, [client, st, id] { emit client->status(st, id); }, Qt::QueuedConnection);
    };
    // The worker gets copies of the settings and the job, but plain pointers to the session and
    // the abort flag. These stay valid because the destructor of Smtp waits for the worker.
    watcher.setFuture(QtConcurrent::run(mailPool(), [s, cfg, job, deadline, this, hook] {
        return s->run(cfg, &job.mime, job.from, job.recipients, deadline, &abort, hook);
    }));
}

void SmtpPrivate::jobDone()
{
    const SmtpOutcome outcome = watcher.future().result();
    // Copied before current is reset, as the signals below still need it.
    const QString id = current.id;
    // Cleared before the signals, so a slot that calls send() may start the next job at once; the
    // startNext() at the end then finds running set and returns.
    running = false;
    current = SmtpJob();
    // Comes before the signals, so slots that ask for lastError() or errorMessage() get the result
    // of this job.
    finish(outcome);
    if (outcome.error == Smtp::NoError) {
        qDebug().noquote() << "Smtp::send: sent id=" + id;
        emit q->status(Smtp::StatusMessageSent, id);
        emit q->sent(id);
    } else {
        const QString text = Smtp::errorString(outcome.error)
                             + (outcome.message.isEmpty() ? QString() : QStringLiteral(" (") + outcome.message + QLatin1Char(')'));
        qWarning().noquote() << "Smtp::send: failed id=" + id + ", error=" + text;
        emit q->status(Smtp::StatusFailed, id);
        emit q->error(outcome.error, id);
        emit q->failed(id, text);
    }
    startNext();
}

// ---------------------------------------------------------------------------------------------

Smtp::Smtp(QObject *parent)
    : QObject(parent), d(new SmtpPrivate(this))
{
    connect(&d->watcher, &QFutureWatcherBase::finished, this, [this] { d->jobDone(); });
}

Smtp::~Smtp()
{
    // The order matters: nothing is left to start, the worker is told to stop, and the
    // disconnected watcher no longer calls jobDone(). Only then does it wait, because the worker
    // still uses the session and the abort flag.
    d->queue.clear();
    d->abort = true;
    d->watcher.disconnect();
    d->watcher.waitForFinished();
}

void Smtp::setMailServer(const QString &qsServer) { d->server = qsServer; }
QString Smtp::mailServer() const { return d->server; }
void Smtp::setPort(int iPort) { d->port = iPort; }
void Smtp::setUserName(const QString &qsUserName) { d->userName = qsUserName; }
void Smtp::setPassword(const QString &qsPassword) { d->password = qsPassword; }
void Smtp::setAuthentication(const QString &qsAuthentication) { d->authentication = qsAuthentication; }
void Smtp::setUseSSL(bool bUseSSL) { d->useSsl = bUseSSL; }

void Smtp::setSecurity(Security security)
{
    // From now on the server's scheme and setUseSSL() no longer decide the security mode.
    d->securitySet = true;
    d->security = security;
}

// Gives the mode in effect after applying scheme, flag and port, not just the value set with
// setSecurity().
Smtp::Security Smtp::security() const { return d->config().security; }
void Smtp::setAuthenticationOptions(const QVariantMap &options) { d->options = options; }
QVariantMap Smtp::authenticationOptions() const { return d->options; }
QString Smtp::accessToken() const { return d->options.value(QStringLiteral("access_token")).toString(); }
QString Smtp::refreshToken() const { return d->options.value(QStringLiteral("refresh_token")).toString(); }
void Smtp::setCaCertificates(const QString &qsPemFile) { d->caFile = qsPemFile; }
void Smtp::setVerifyPeer(bool bVerify) { d->verifyPeer = bVerify; }
void Smtp::setTimeout(int iMilliseconds) { d->timeout = iMilliseconds; }
int Smtp::timeout() const { return d->timeout; }
// Zero or a negative value restores 60 seconds.
void Smtp::setDefaultTimeout(int iMilliseconds) { g_defaultTimeout = iMilliseconds > 0 ? iMilliseconds : 60000; }
int Smtp::defaultTimeout() { return g_defaultTimeout; }
void Smtp::setLogTraffic(bool bLog) { d->logTraffic = bLog; }
bool Smtp::logTraffic() const { return d->logTraffic; }
void Smtp::setDebug(bool bDebug) { d->debug = bDebug; }
bool Smtp::debug() const { return d->debug; }
QStringList Smtp::trafficLog() const { return d->traffic; }
void Smtp::clearTrafficLog() { d->traffic.clear(); }

void Smtp::send(const Message &msg)
{
    SmtpJob job;
    job.id = msg.id();
    // An invalid message is queued all the same; job.invalid makes startNext() report it through
    // the usual failure signals.
    job.mime = msg.toMime(&job.invalid);
    job.from = msg.fromAddress().address();
    for (const MailAddress &a : msg.recipients())
        job.recipients << a.address();
    qDebug().noquote() << "Smtp::send: queued id=" + job.id + ", recipients=" + QString::number(job.recipients.size())
                              + ", bytes=" + QString::number(job.mime.size());
    d->queue.enqueue(job);
    // Emitted before startNext(), so the queued status of a job precedes its connecting status.
    emit status(StatusQueued, job.id);
    d->startNext();
}

// The running job has left the queue already and is therefore added.
int Smtp::pendingCount() const { return d->queue.size() + (d->running ? 1 : 0); }

bool Smtp::sendBlocking(const Message &msg, int iTimeout, QString *pqsError)
{
    QString invalid;
    const QByteArray mime = msg.toMime(&invalid);
    SmtpOutcome outcome;
    if (!invalid.isEmpty()) {
        outcome.error = InvalidMessage;
        outcome.message = invalid;
        // Called here because runBlocking(), which otherwise records the outcome, is skipped and
        // no connection is made.
        d->finish(outcome);
    } else {
        QStringList recipients;
        for (const MailAddress &a : msg.recipients())
            recipients << a.address();
        outcome = d->runBlocking(&mime, msg.fromAddress().address(), recipients, iTimeout);
    }
    qDebug().noquote() << "Smtp::sendBlocking: timeout=" + QString::number(d->effectiveTimeout(iTimeout))
                              + ", error=" + QString::number(outcome.error);
    // The error text is written only on failure and only if the caller passed a string; on success
    // it stays untouched.
    if (outcome.error != NoError && pqsError)
        *pqsError = errorString() + (outcome.message.isEmpty() ? QString() : QStringLiteral(" (") + outcome.message + QLatin1Char(')'));
    return outcome.error == NoError;
}

bool Smtp::testConnection(int iTimeout)
{
    // A null message pointer asks the session for an exchange without mail. The outcome still
    // replaces lastError().
    const SmtpOutcome outcome = d->runBlocking(nullptr, QString(), QStringList(), iTimeout);
    qDebug().noquote() << "Smtp::testConnection: error=" + QString::number(outcome.error);
    return outcome.error == NoError;
}

int Smtp::lastError() const { return d->lastError; }
QString Smtp::errorString() const { return errorString(d->lastError); }
QString Smtp::errorMessage() const { return d->lastMessage; }

// Gives the general text for a code; the detail of the last failure is kept apart in
// errorMessage(), and failed() and sendBlocking() append it in brackets.
QString Smtp::errorString(int iError)
{
    switch (iError) {
    case NoError: return QStringLiteral("No error");
    case ConnectionFailed: return QStringLiteral("Could not connect to the mail server");
    case TimeoutError: return QStringLiteral("The mail server did not answer in time");
    case TlsError: return QStringLiteral("Secure connection to the mail server failed");
    case AuthenticationFailed: return QStringLiteral("Authentication failed");
    case SenderRejected: return QStringLiteral("The mail server refused the sender");
    case RecipientRejected: return QStringLiteral("The mail server refused a receiver");
    case MessageRejected: return QStringLiteral("The mail server refused the message");
    case InvalidMessage: return QStringLiteral("The message cannot be sent");
    case ServerError: return QStringLiteral("The mail server reported an error");
    case TokenError: return QStringLiteral("Could not obtain an access token");
    case ConfigurationError: return QStringLiteral("The mail settings are incomplete or invalid");
    case Aborted: return QStringLiteral("Sending was stopped");
    default: return QStringLiteral("Unknown mail error");
    }
}
