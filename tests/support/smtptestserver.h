#ifndef QUV_SMTPTESTSERVER_H
#define QUV_SMTPTESTSERVER_H

#include <QJsonObject>
#include <QList>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

// A real SMTP server on loopback (tests/support/smtpserver.py on aiosmtpd) as a child process,
// with its own mail folder and, in the TLS modes, a certificate made at start.
//
//   QuvTest::SmtpTestServer::Options o; o.mode = "starttls"; o.user = "u"; o.password = "p";
//   QUV_SMTP_SERVER(server, o);          // skips, or fails in CI, when it cannot start
//   smtp.setMailServer(server.address()); smtp.setCaCertificates(server.caFile());
//   QVERIFY(server.waitForMessages(1));  server.messages().first()["message"] ...
//
// Each received mail is a JSON object: "mailFrom", "rcptTos", "login", "raw" (the bytes as
// sent) and "message", which is what Python's e-mail package read from them: "headers" (lower-
// case names, decoded values), "contentType", "parts" (contentType, text) and "attachments"
// (name, contentType, data in Base64).
namespace QuvTest {

class SmtpTestServer
{
public:
    struct Options
    {
        QString mode = QStringLiteral("plain");   // "plain", "starttls", "smtps"
        QString user;                            // AUTH PLAIN, LOGIN, CRAM-MD5 and XOAUTH2 offered when set
        QString password;
        QString token;                           // the access token XOAUTH2 accepts
        QString refreshToken;                    // the refresh token the token endpoint accepts
        bool tokenEndpoint = false;              // serve an OAuth token endpoint (tokenUrl())
        bool requireAuth = false;
    };

    explicit SmtpTestServer(const Options &options);
    ~SmtpTestServer();
    SmtpTestServer(const SmtpTestServer &) = delete;
    SmtpTestServer &operator=(const SmtpTestServer &) = delete;

    bool isReady() const { return m_port > 0; }
    QString skipReason() const { return m_skip; }
    QString error() const { return m_error; }

    int port() const { return m_port; }
    // "127.0.0.1:port", with "smtps://" in front in the smtps mode.
    QString address() const;
    QString caFile() const { return m_caFile; }
    QString tokenUrl() const { return m_tokenUrl; }

    // The mails received so far, oldest first.
    QList<QJsonObject> messages() const;
    // Forgets the mails received so far, so one server can serve several test functions.
    void clearMessages();
    bool waitForMessages(int count, int timeoutMs = 10000) const;

private:
    QTemporaryDir m_dir;
    QProcess m_process;
    Options m_options;
    int m_port = 0;
    QString m_caFile;
    QString m_tokenUrl;
    QString m_skip;
    QString m_error;
};

// A Python 3 that has aiosmtpd, or empty.
QString smtpServerPython();

} // namespace QuvTest

#define QUV_SMTP_SERVER(var, options)                                                                 \
    QuvTest::SmtpTestServer var(options);                                                            \
    if (!var.skipReason().isEmpty())                                                                  \
        QSKIP(qPrintable(var.skipReason()));                                                          \
    QVERIFY2(var.isReady(), qPrintable(var.error()))

#endif
