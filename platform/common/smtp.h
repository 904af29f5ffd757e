#ifndef QUV_SMTP_H
#define QUV_SMTP_H

#include "message.h"

#include <QObject>
#include <QStringList>
#include <QVariantMap>

#include <memory>

class SmtpPrivate;

// Mail client over SMTP (plain, STARTTLS or TLS from the first byte; AUTH PLAIN, LOGIN,
// CRAM-MD5 or XOAUTH2 with OAuth token refresh), built on libcurl.
//
// - send() queues a message and returns at once; the messages of one client go out one after
//   the other on a worker thread over one kept connection, and each ends with status
//   StatusMessageSent plus sent(id), or StatusFailed plus error(number, id) and failed(id, text).
//   Signals are emitted on the client's own thread.
// - sendBlocking() and testConnection() run on the calling thread.
// Every exchange has a finite time limit: the given time-out, or when that is 0 or less the
// client's setTimeout value, or when that is 0 too defaultTimeout() (60 000 ms). A server that
// accepts the connection and never answers ends in TimeoutError within that limit.
//
// The traffic log (setLogTraffic; with setDebug also written to the debug log line by line)
// holds the SMTP commands and replies with everything of an AUTH exchange, the password, the
// tokens and the OAuth code masked as "****"; of the message itself only its size is noted.
class Smtp : public QObject
{
    Q_OBJECT

public:
    enum Security { SecurityNone = 0, SecurityStartTls = 1, SecuritySsl = 2 };
    Q_ENUM(Security)
    enum Status { StatusQueued = 1, StatusConnecting = 2, StatusSending = 3, StatusMessageSent = 4, StatusFailed = 5 };
    Q_ENUM(Status)
    enum Error {
        NoError = 0,
        ConnectionFailed,
        TimeoutError,
        TlsError,
        AuthenticationFailed,
        SenderRejected,
        RecipientRejected,
        MessageRejected,
        InvalidMessage,
        ServerError,
        TokenError,
        ConfigurationError,
        Aborted,
        UnknownError
    };
    Q_ENUM(Error)

    explicit Smtp(QObject *parent = nullptr);
    // Waits for a message that is being sent (it is told to stop; at most about a second);
    // queued messages are dropped without signals.
    ~Smtp() override;

    // "host", "host:port", "[ipv6]:port", "smtp://host[:port]" or "smtps://host[:port]".
    void setMailServer(const QString &qsServer);
    QString mailServer() const;
    // Overrides a port in the server text; 0 takes the server text's port or the default of the
    // security mode (25 plain, 587 STARTTLS, 465 TLS).
    void setPort(int iPort);
    void setUserName(const QString &qsUserName);
    void setPassword(const QString &qsPassword);
    // "", "plain", "login", "crammd5" (or "cram-md5"), "xoauth2", without regard to case. Empty
    // lets the client choose from what the server offers; nothing is sent without a user name.
    void setAuthentication(const QString &qsAuthentication);
    // true: TLS from the first byte on port 465 (also when no port is given, or with "smtps://"),
    // STARTTLS required on any other port; false: plain SMTP. setSecurity overrides it.
    void setUseSSL(bool bUseSSL);
    void setSecurity(Security security);
    // The mode that the next exchange uses, with the rules above.
    Security security() const;
    // OAuth for XOAUTH2: "access_token", "refresh_token", "token_url", "client_id", "code",
    // "scope", "token_type". Without an access token, or when the server refuses it, a new one
    // is fetched from "token_url" (refresh token grant, else authorization code grant) and the
    // exchange is tried once more; new tokens are announced with accessTokenChanged and
    // refreshTokenChanged and used from then on.
    void setAuthenticationOptions(const QVariantMap &options);
    QVariantMap authenticationOptions() const;
    QString accessToken() const;
    QString refreshToken() const;
    // PEM file of the authorities to trust instead of the system's; peer verification (on by
    // default) checks the certificate and the host name.
    void setCaCertificates(const QString &qsPemFile);
    void setVerifyPeer(bool bVerify);
    // Time limit of send() and testConnection() (and of sendBlocking without its own) in ms.
    void setTimeout(int iMilliseconds);
    int timeout() const;
    // The bound used where no time-out is given (60 000 ms unless changed; tests shorten it).
    static void setDefaultTimeout(int iMilliseconds);
    static int defaultTimeout();

    void setLogTraffic(bool bLog);
    bool logTraffic() const;
    void setDebug(bool bDebug);
    bool debug() const;
    // The masked traffic of the exchanges so far (the newest 2000 lines).
    QStringList trafficLog() const;
    void clearTrafficLog();

    // Queues the message (its id() comes back in the signals). An unsendable message fails in
    // turn with InvalidMessage.
    void send(const Message &msg);
    // Messages queued or being sent.
    int pendingCount() const;
    // True when the server took the message; otherwise false with lastError(), errorString(),
    // errorMessage() set and, when given, *pqsError = errorString() plus " (" errorMessage() ")".
    bool sendBlocking(const Message &msg, int iTimeout = 0, QString *pqsError = nullptr);
    // Connects, secures and authenticates as configured and asks the server for NOOP.
    bool testConnection(int iTimeout = 0);

    // Of the last finished exchange (blocking, test or queued).
    int lastError() const;
    QString errorString() const;
    // The detail: the library's text and the server's refusing reply, masked; may be empty.
    QString errorMessage() const;
    static QString errorString(int iError);

signals:
    void status(int iStatus, const QString &qsId);
    void error(int iError, const QString &qsId);
    void failed(const QString &qsId, const QString &qsError);
    void sent(const QString &qsId);
    void accessTokenChanged(const QString &qsAccessToken);
    void refreshTokenChanged(const QString &qsRefreshToken);

private:
    friend class SmtpPrivate;
    std::unique_ptr<SmtpPrivate> d;
};

#endif
