#ifndef QUV_SMTP_P_H
#define QUV_SMTP_P_H

#include "smtp.h"

#include <QDeadlineTimer>
#include <QFutureWatcher>
#include <QQueue>

#include <atomic>
#include <functional>

typedef void CURL;

// What one exchange needs, copied when it starts so the worker never reads the client's members.
struct SmtpConfig
{
    QString host;                 // bare host name or address (IPv6 in brackets)
    int port = 0;
    Smtp::Security security = Smtp::SecurityNone;
    QString userName;
    QString password;
    QString authentication;       // normalised: "", "plain", "login", "crammd5", "xoauth2"
    QString accessToken;
    QString refreshToken;
    QString tokenUrl;
    QString clientId;
    QString code;
    QString scope;
    QString caFile;
    bool verifyPeer = true;
    bool keepTraffic = false;
    bool debug = false;
    QString configError;          // set when the settings cannot make a valid exchange
};

struct SmtpOutcome
{
    int error = Smtp::NoError;
    QString message;              // masked detail
    QStringList traffic;
    QString newAccessToken;       // non-empty when the token endpoint handed out new tokens
    QString newRefreshToken;
};

// Turns the library's trace into masked traffic lines and keeps the protocol facts that the
// error classification needs (last command, last reply).
class SmtpTraffic
{
public:
    SmtpTraffic(const QStringList &secrets, bool keep, bool debug);

    void incoming(const QByteArray &data);
    void outgoing(const QByteArray &data);
    void messageData(qint64 bytes);
    void info(const QString &text);
    void addSecret(const QString &secret);

    // The text with every known secret (and its Base64 form) replaced by "****".
    QString mask(const QString &text) const;

    QString lastCommand() const { return m_lastCommand; }
    int lastCode() const { return m_lastCode; }
    QString lastReply() const { return m_lastReply; }
    QStringList lines() const { return m_lines; }

private:
    void add(const QString &line);

    QStringList m_secrets;
    bool m_keep;
    bool m_debug;
    bool m_inAuth = false;
    QString m_lastCommand;
    int m_lastCode = 0;
    QString m_lastReply;
    QStringList m_lines;
};

// One libcurl handle; kept between exchanges so that its connection is reused.
class SmtpSession
{
public:
    using StatusHook = std::function<void(int status)>;

    SmtpSession();
    ~SmtpSession();
    SmtpSession(const SmtpSession &) = delete;
    SmtpSession &operator=(const SmtpSession &) = delete;

    // Sends the mail (or, without `mime`, asks for NOOP) before the deadline. `abort` set by
    // another thread stops it within about a second.
    SmtpOutcome run(const SmtpConfig &config, const QByteArray *mime, const QString &from,
                    const QStringList &recipients, QDeadlineTimer deadline,
                    const std::atomic<bool> *abort, const StatusHook &hook);

    // What a token endpoint's answer gives: Smtp::NoError with the access token (and the
    // refresh token when it sent a new one), else Smtp::TokenError with the reason in `detail`.
    static int readTokenAnswer(long status, const QByteArray &answer, QString *access, QString *refresh,
                               QString *detail);

private:
    int perform(const SmtpConfig &config, const QByteArray *mime, const QString &from,
                const QStringList &recipients, QDeadlineTimer deadline, const std::atomic<bool> *abort,
                const StatusHook &hook, SmtpTraffic &traffic, QString &detail);
    int fetchToken(SmtpConfig &config, QDeadlineTimer deadline, const std::atomic<bool> *abort,
                   SmtpTraffic &traffic, SmtpOutcome &outcome, QString &detail);

    CURL *m_curl = nullptr;
};

struct SmtpJob
{
    QString id;
    QByteArray mime;
    QString from;
    QStringList recipients;
    QString invalid;              // why the message cannot be sent, when it cannot
};

class SmtpPrivate
{
public:
    explicit SmtpPrivate(Smtp *q) : q(q) {}

    SmtpConfig config() const;
    int effectiveTimeout(int timeout) const;
    SmtpOutcome runBlocking(const QByteArray *mime, const QString &from, const QStringList &recipients, int timeout);
    void finish(const SmtpOutcome &outcome);
    void startNext();
    void jobDone();

    Smtp *q;
    QString server;
    int port = 0;
    QString userName;
    QString password;
    QString authentication;
    bool useSsl = false;
    bool securitySet = false;
    Smtp::Security security = Smtp::SecurityNone;
    QVariantMap options;
    QString caFile;
    bool verifyPeer = true;
    int timeout = 0;
    bool logTraffic = false;
    bool debug = false;
    QStringList traffic;
    int lastError = Smtp::NoError;
    QString lastMessage;

    QQueue<SmtpJob> queue;
    SmtpJob current;
    bool running = false;
    std::atomic<bool> abort { false };
    std::unique_ptr<SmtpSession> session;
    std::unique_ptr<SmtpSession> blockingSession;
    QFutureWatcher<SmtpOutcome> watcher;
};

#endif
