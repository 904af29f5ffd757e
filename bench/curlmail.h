#ifndef QUV_CURLMAIL_H
#define QUV_CURLMAIL_H

#include <QString>
#include <QStringList>

// The reference of the mail benchmarks: curl's command-line SMTP client sending prepared mail
// files to the test server with AUTH PLAIN, either one process per mail or one process for all
// of them (transfers joined by --next, which keep the connection). Each figure is milliseconds
// per mail, -1 when curl failed; *connects counts the connections curl says it opened.
class CurlMail
{
public:
    CurlMail(quint16 port, const QString &user, const QString &password, const QString &from, const QString &to);
    // STARTTLS required, the server's certificate checked against that CA file.
    void setTls(const QString &caFile);

    double perMail(const QStringList &files, int *connects) const;
    double oneProcess(const QStringList &files, int *connects) const;

private:
    QStringList transfer(const QString &file) const;
    static int run(const QStringList &args);

    quint16 m_port;
    QString m_user, m_password, m_from, m_to, m_caFile;
};

#endif
