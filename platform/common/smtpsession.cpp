/*
 * Sends a mail, or a NOOP as a login test, through libcurl and turns the result into an Smtp error
 * with masked detail. SmtpSession::run works on its own copy of the settings, fetches an OAuth
 * token when one is needed, and leaves the SMTP exchange to perform. During an exchange libcurl
 * calls back into the free functions here: they supply the mail bytes, check the abort flag and
 * feed SmtpTraffic. classify later reads the last command and last reply from that same
 * SmtpTraffic, so tracing is part of error handling and not just logging.
 */
#include "smtp_p.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>

#include <curl/curl.h>

#include <mutex>

namespace {

// Sessions may be created on different threads; call_once makes the first caller initialise
// libcurl while the others wait for it to finish.
void globalInit()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Read position in a mail that the caller owns. data is null for a NOOP exchange, where setPayload
// does not install readBody.
struct Upload
{
    const QByteArray *data = nullptr;
    qint64 offset = 0;
};

// What the callbacks reach through their user pointer. It borrows everything and lives in the
// stack frame of perform or fetchToken, so it is fresh for each transfer.
struct Context
{
    SmtpTraffic *traffic = nullptr;
    const std::atomic<bool> *abort = nullptr;
    const SmtpSession::StatusHook *hook = nullptr;
    bool dataAnnounced = false;
};

// Hands out the next piece of the mail; returning 0 tells libcurl that the upload is complete.
// With a 100000-byte mail and a 65536-byte buffer the calls return 65536, 34464 and then 0.
size_t readBody(char *buffer, size_t size, size_t count, void *user)
{
    Upload *up = static_cast<Upload *>(user);
    const qint64 left = up->data->size() - up->offset;
    const qint64 n = qMin<qint64>(left, qint64(size * count));
    if (n > 0) {
        memcpy(buffer, up->data->constData() + up->offset, size_t(n));
        up->offset += n;
    }
    return size_t(n);
}

// Claims the whole block as taken, since any smaller count would make libcurl fail the transfer.
// Without a write function libcurl would print the data to standard output.
size_t discard(char *, size_t size, size_t count, void *)
{
    return size * count;
}

// Appends a block of the token answer. Returning 0 for a block that is not empty makes libcurl
// stop with a write error, which fetchToken reports as TokenError.
size_t collect(char *data, size_t size, size_t count, void *user)
{
    QByteArray *out = static_cast<QByteArray *>(user);
    // A token answer is a small JSON document; a huge answer is no token endpoint's.
    if (out->size() + qint64(size * count) > 256 * 1024)
        return 0;
    out->append(data, int(size * count));
    return size * count;
}

// libcurl calls this regularly, also while it waits for the server. A result other than 0 ends the
// transfer with CURLE_ABORTED_BY_CALLBACK, which classify maps to Aborted.
int progress(void *user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    const Context *ctx = static_cast<const Context *>(user);
    return ctx->abort && ctx->abort->load() ? 1 : 0;
}

// Runs inside curl_easy_perform, on the thread of the exchange. The data has no terminating zero,
// so it is copied by its size.
int trace(CURL *, curl_infotype type, char *data, size_t size, void *user)
{
    Context *ctx = static_cast<Context *>(user);
    const QByteArray bytes(data, int(size));
    switch (type) {
    case CURLINFO_TEXT:
        ctx->traffic->info(QString::fromUtf8(bytes));
        break;
    case CURLINFO_HEADER_IN:
        ctx->traffic->incoming(bytes);
        break;
    case CURLINFO_HEADER_OUT:
        ctx->traffic->outgoing(bytes);
        // The outgoing call above has just updated lastCommand, so this fires when the DATA
        // command goes out. The flag keeps it to one StatusSending per transfer, and the hook may
        // be an empty function.
        if (!ctx->dataAnnounced && ctx->traffic->lastCommand() == QLatin1String("DATA") && ctx->hook && *ctx->hook) {
            ctx->dataAnnounced = true;
            (*ctx->hook)(Smtp::StatusSending);
        }
        break;
    case CURLINFO_DATA_OUT:
        ctx->traffic->messageData(qint64(size));
        break;
    default:
        // Message data coming in and TLS records are neither needed nor wanted in the log.
        break;
    }
    return 0;
}

// Goes from the most specific evidence to the least: library codes with one clear meaning, then
// the server's refusal, then general network codes. If a 550 to RCPT surfaces as CURLE_SEND_ERROR,
// the reply check gives RecipientRejected; testing the send error first would give
// ConnectionFailed.
int classify(CURLcode code, const SmtpTraffic &traffic)
{
    switch (code) {
    case CURLE_OK:
        return Smtp::NoError;
    case CURLE_OPERATION_TIMEDOUT:
        return Smtp::TimeoutError;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
        return Smtp::ConnectionFailed;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_USE_SSL_FAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_CRL_BADFILE:
        return Smtp::TlsError;
    case CURLE_LOGIN_DENIED:
    case CURLE_AUTH_ERROR:
        return Smtp::AuthenticationFailed;
    case CURLE_ABORTED_BY_CALLBACK:
        return Smtp::Aborted;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
        return Smtp::ConfigurationError;
    default:
        break;
    }
    // A refusing reply: the command it answered tells what was refused.
    if (traffic.lastCode() >= 400) {
        const QString cmd = traffic.lastCommand();
        if (cmd == QLatin1String("MAIL"))
            return Smtp::SenderRejected;
        if (cmd == QLatin1String("RCPT"))
            return Smtp::RecipientRejected;
        // BODY is not an SMTP command but the marker set by SmtpTraffic::messageData, so a refusal
        // that follows the mail text also counts as a rejected message.
        if (cmd == QLatin1String("DATA") || cmd == QLatin1String("BODY"))
            return Smtp::MessageRejected;
        if (cmd == QLatin1String("AUTH"))
            return Smtp::AuthenticationFailed;
        if (cmd == QLatin1String("STARTTLS"))
            return Smtp::TlsError;
        return Smtp::ServerError;
    }
    if (code == CURLE_SEND_ERROR || code == CURLE_RECV_ERROR || code == CURLE_GOT_NOTHING)
        return Smtp::ConnectionFailed;
    if (code == CURLE_WEIRD_SERVER_REPLY)
        return Smtp::ServerError;
    return Smtp::UnknownError;
}

// Percent-encodes the value so that its own "&", "=" or "+" cannot break up the form: "a+b&c"
// becomes "a%2Bb%26c". The escaped text belongs to libcurl and has to be released with curl_free.
QByteArray formField(CURL *curl, const char *name, const QString &value)
{
    const QByteArray v = value.toUtf8();
    char *escaped = curl_easy_escape(curl, v.constData(), v.size());
    const QByteArray out = QByteArray(name) + "=" + QByteArray(escaped ? escaped : "");
    curl_free(escaped);
    return out;
}

// Never returns 0, because libcurl reads a total time-out of 0 as no limit. A deadline without an
// end reports -1 and would become 1 ms too, so callers need a finite one.
long remaining(QDeadlineTimer deadline)
{
    return long(qMax<qint64>(1, deadline.remainingTime()));
}

// What every exchange of ours sets: only the wanted protocols, no signals (worker threads), the
// deadline for connecting and for the whole exchange, the abort check, the trusted authorities.
void setCommon(CURL *c, const char *protocols, char *errbuf, Context *ctx, QDeadlineTimer deadline, const QString &caFile)
{
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, protocols);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, remaining(deadline));
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, remaining(deadline));
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, ctx);
    if (!caFile.isEmpty())
        curl_easy_setopt(c, CURLOPT_CAINFO, caFile.toLocal8Bit().constData());
}

// Without a user name no credentials are set at all, which leaves the exchange unauthenticated.
void setCredentials(CURL *c, const SmtpConfig &config)
{
    if (config.userName.isEmpty())
        return;
    // libcurl copies string options, so the temporary byte array may go away after the call.
    curl_easy_setopt(c, CURLOPT_USERNAME, config.userName.toUtf8().constData());
    static const QMap<QString, const char *> mechanisms {
        { QStringLiteral("plain"), "AUTH=PLAIN" },
        { QStringLiteral("login"), "AUTH=LOGIN" },
        { QStringLiteral("crammd5"), "AUTH=CRAM-MD5" },
        { QStringLiteral("xoauth2"), "AUTH=XOAUTH2" },
    };
    if (config.authentication == QLatin1String("xoauth2"))
        curl_easy_setopt(c, CURLOPT_XOAUTH2_BEARER, config.accessToken.toUtf8().constData());
    else
        curl_easy_setopt(c, CURLOPT_PASSWORD, config.password.toUtf8().constData());
    // An empty authentication setting has no entry in the map; the option then stays unset and
    // libcurl picks a mechanism from those the server offers.
    if (const char *opt = mechanisms.value(config.authentication, nullptr))
        curl_easy_setopt(c, CURLOPT_LOGIN_OPTIONS, opt);
}

// Without a message the exchange is a NOOP: the check that the server takes our login.
void setPayload(CURL *c, const QByteArray *mime, const QString &from, struct curl_slist *rcpt, Upload *upload)
{
    if (mime) {
        curl_easy_setopt(c, CURLOPT_MAIL_FROM, from.toUtf8().constData());
        // Unlike strings, the recipient list is not copied. The caller must keep it, and the
        // Upload, until the transfer has ended.
        curl_easy_setopt(c, CURLOPT_MAIL_RCPT, rcpt);
        curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(c, CURLOPT_READFUNCTION, readBody);
        curl_easy_setopt(c, CURLOPT_READDATA, upload);
        // Tells libcurl the size in advance, so it can announce it to a server that supports the
        // SIZE extension.
        curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, curl_off_t(mime->size()));
    } else {
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "NOOP");
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard);
    }
}

} // namespace

int SmtpSession::readTokenAnswer(long status, const QByteArray &answer, QString *access, QString *refresh,
                                 QString *detail)
{
    // Text that is not a JSON object yields an empty object here, so it ends in the error branch
    // below through the empty access token.
    const QJsonObject doc = QJsonDocument::fromJson(answer).object();
    *access = doc.value(QStringLiteral("access_token")).toString();
    // Both a 2xx status and a token are required. Status 400 with the error "invalid_grant" gives
    // the detail "token endpoint answered HTTP 400: invalid_grant".
    if (status / 100 != 2 || access->isEmpty()) {
        const QString why = doc.value(QStringLiteral("error")).toString();
        *detail = QStringLiteral("token endpoint answered HTTP %1%2").arg(status).arg(why.isEmpty() ? QString() : QStringLiteral(": ") + why);
        access->clear();
        return Smtp::TokenError;
    }
    *refresh = doc.value(QStringLiteral("refresh_token")).toString();
    return Smtp::NoError;
}

SmtpSession::SmtpSession()
{
    globalInit();
    // May yield null; run checks for that and reports it as an error.
    m_curl = curl_easy_init();
}

SmtpSession::~SmtpSession()
{
    if (m_curl)
        curl_easy_cleanup(m_curl);
}

SmtpOutcome SmtpSession::run(const SmtpConfig &configIn, const QByteArray *mime, const QString &from,
                             const QStringList &recipients, QDeadlineTimer deadline,
                             const std::atomic<bool> *abort, const StatusHook &hook)
{
    // fetchToken writes new tokens into this copy so that the following perform uses them; the
    // caller learns of them through the outcome.
    SmtpConfig config = configIn;
    SmtpOutcome outcome;
    SmtpTraffic traffic({ config.password, config.accessToken, config.refreshToken, config.code },
                        config.keepTraffic, config.debug);
    QString detail;
    if (!config.configError.isEmpty()) {
        outcome.error = Smtp::ConfigurationError;
        outcome.message = config.configError;
        return outcome;
    }
    if (!m_curl) {
        outcome.error = Smtp::UnknownError;
        outcome.message = QStringLiteral("the mail library could not start");
        return outcome;
    }
    const bool oauth = config.authentication == QLatin1String("xoauth2");
    // Fetching needs an endpoint and something to trade in, either a refresh token or an
    // authorization code.
    const bool canFetch = oauth && !config.tokenUrl.isEmpty() && (!config.refreshToken.isEmpty() || !config.code.isEmpty());
    // Limits an exchange to one token request: when a token fetched up front is refused, no second
    // one is requested. The retry below also insists on a refresh token, since an authorization
    // code is good for one use.
    bool fetched = false;
    int error = Smtp::NoError;
    if (oauth && config.accessToken.isEmpty() && canFetch) {
        error = fetchToken(config, deadline, abort, traffic, outcome, detail);
        fetched = true;
    }
    if (error == Smtp::NoError) {
        error = perform(config, mime, from, recipients, deadline, abort, hook, traffic, detail);
        // An expired access token: one more try with a fresh one.
        if (error == Smtp::AuthenticationFailed && canFetch && !fetched && !config.refreshToken.isEmpty()) {
            // Drops the text of the refused attempt, so a successful retry leaves no detail behind
            // and a failed one reports its own.
            detail.clear();
            error = fetchToken(config, deadline, abort, traffic, outcome, detail);
            if (error == Smtp::NoError)
                error = perform(config, mime, from, recipients, deadline, abort, hook, traffic, detail);
        }
    }
    outcome.error = error;
    // Masking happens at the end so that tokens fetched during the exchange are covered as well.
    outcome.message = traffic.mask(detail);
    outcome.traffic = traffic.lines();
    return outcome;
}

int SmtpSession::perform(const SmtpConfig &config, const QByteArray *mime, const QString &from,
                         const QStringList &recipients, QDeadlineTimer deadline, const std::atomic<bool> *abort,
                         const StatusHook &hook, SmtpTraffic &traffic, QString &detail)
{
    // A token request may have used up the time. Without this check remaining() would still grant
    // the transfer 1 ms.
    if (deadline.hasExpired()) {
        detail = QStringLiteral("no time left");
        return Smtp::TimeoutError;
    }
    CURL *c = m_curl;
    // Reset keeps the handle's connection cache, so the next mail to the same server with the
    // same credentials goes over the open connection.
    curl_easy_reset(c);

    const bool implicitTls = config.security == Smtp::SecuritySsl;
    // The port follows a colon, so an IPv6 host must arrive in its brackets. The scheme decides
    // between TLS from the first byte and a plain start.
    const QByteArray url = QByteArray(implicitTls ? "smtps://" : "smtp://") + config.host.toUtf8() + ":"
                           + QByteArray::number(config.port);
    char errbuf[CURL_ERROR_SIZE] = { 0 };
    Context ctx { &traffic, abort, &hook, false };
    Upload upload { mime, 0 };
    struct curl_slist *rcpt = nullptr;
    for (const QString &r : recipients)
        rcpt = curl_slist_append(rcpt, r.toUtf8().constData());

    curl_easy_setopt(c, CURLOPT_URL, url.constData());
    setCommon(c, "smtp,smtps", errbuf, &ctx, deadline, config.caFile);
    // libcurl calls the trace function only in verbose mode. It stays on even when no log is
    // wanted, because classify depends on the commands and replies seen there.
    curl_easy_setopt(c, CURLOPT_VERBOSE, 1L);
    curl_easy_setopt(c, CURLOPT_DEBUGFUNCTION, trace);
    curl_easy_setopt(c, CURLOPT_DEBUGDATA, &ctx);
    // CURLUSESSL_ALL makes TLS a requirement: if the server offers no STARTTLS the transfer fails
    // with TlsError and does not go on in plain text.
    if (config.security == Smtp::SecurityStartTls)
        curl_easy_setopt(c, CURLOPT_USE_SSL, long(CURLUSESSL_ALL));
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, config.verifyPeer ? 1L : 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, config.verifyPeer ? 2L : 0L);

    setCredentials(c, config);
    setPayload(c, mime, from, rcpt, &upload);

    const CURLcode rc = curl_easy_perform(c);
    curl_slist_free_all(rcpt);
    // The handle must not keep pointers into this frame.
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(c, CURLOPT_MAIL_RCPT, nullptr);

    const int error = classify(rc, traffic);
    if (error != Smtp::NoError) {
        // The buffer began empty, so a first byte other than 0 means libcurl wrote a specific
        // message; otherwise its general text for the code is used.
        detail = QString::fromUtf8(errbuf[0] ? errbuf : curl_easy_strerror(rc)).trimmed();
        if (traffic.lastCode() >= 400)
            detail += QStringLiteral("; server: ") + traffic.lastReply();
    }
    return error;
}

// Trades the refresh token, or else the code, for an access token on a handle of its own, leaving
// the options and the open mail connection of m_curl alone.
int SmtpSession::fetchToken(SmtpConfig &config, QDeadlineTimer deadline, const std::atomic<bool> *abort,
                            SmtpTraffic &traffic, SmtpOutcome &outcome, QString &detail)
{
    CURL *c = curl_easy_init();
    if (!c) {
        detail = QStringLiteral("the mail library could not start");
        return Smtp::TokenError;
    }
    QByteArray form;
    if (!config.refreshToken.isEmpty())
        form = "grant_type=refresh_token&" + formField(c, "refresh_token", config.refreshToken);
    else
        form = "grant_type=authorization_code&" + formField(c, "code", config.code);
    if (!config.clientId.isEmpty())
        form += "&" + formField(c, "client_id", config.clientId);
    if (!config.scope.isEmpty())
        form += "&" + formField(c, "scope", config.scope);

    const QUrl url(config.tokenUrl);
    // User info and query are cut from the logged address because they can hold credentials.
    traffic.info(QStringLiteral("token request: POST %1").arg(url.toString(QUrl::RemoveUserInfo | QUrl::RemoveQuery)));
    QByteArray answer;
    char errbuf[CURL_ERROR_SIZE] = { 0 };
    Context ctx { &traffic, abort, nullptr, false };
    const QByteArray urlBytes = config.tokenUrl.toUtf8();
    curl_easy_setopt(c, CURLOPT_URL, urlBytes.constData());
    setCommon(c, "http,https", errbuf, &ctx, deadline, config.caFile);
    // libcurl keeps only the pointer to this data, so form must stay unchanged until the transfer
    // is over. Setting it also makes the request a POST.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, form.constData());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, long(form.size()));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer);
    // No trace function is set on this handle, so the form with its secrets stays out of the
    // traffic. Redirects are not followed either; a 3xx answer ends as TokenError.
    const CURLcode rc = curl_easy_perform(c);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(c);

    if (rc != CURLE_OK) {
        detail = QStringLiteral("token request failed: %1").arg(QString::fromUtf8(errbuf[0] ? errbuf : curl_easy_strerror(rc)));
        return rc == CURLE_OPERATION_TIMEDOUT ? int(Smtp::TimeoutError) : int(Smtp::TokenError);
    }
    traffic.info(QStringLiteral("token answer: HTTP %1").arg(status));
    QString access;
    QString refresh;
    const int read = readTokenAnswer(status, answer, &access, &refresh, &detail);
    if (read != Smtp::NoError)
        return read;
    // Registered before the next exchange starts, so its log lines are masked with the new tokens
    // too.
    traffic.addSecret(access);
    traffic.addSecret(refresh);
    config.accessToken = access;
    // Recorded at once, so the caller receives the new tokens even when the mail exchange after
    // this fails.
    outcome.newAccessToken = access;
    // An endpoint may omit the refresh token; the present one then stays in use.
    if (!refresh.isEmpty()) {
        config.refreshToken = refresh;
        outcome.newRefreshToken = refresh;
    }
    return Smtp::NoError;
}
