/*
 * Times curl as an SMTP client by building its arguments per mail file, starting the program and
 * dividing the wall time by the number of files. transfer() makes the arguments for one file from
 * the stored account data; both timing methods pass them to run(), which returns the connection
 * count or -1. TLS is used only if the CA file was set before the timing call.
 */
#include "curlmail.h"

#include <QElapsedTimer>
#include <QProcess>

#include <cstdio>

CurlMail::CurlMail(quint16 port, const QString &user, const QString &password, const QString &from, const QString &to)
    : m_port(port), m_user(user), m_password(password), m_from(from), m_to(to)
{
}

void CurlMail::setTls(const QString &caFile)
{
    m_caFile = caFile;
}

// Every transfer writes how many connections it opened, so that the reuse is seen, not assumed.
QStringList CurlMail::transfer(const QString &file) const
{
    QStringList args{QStringLiteral("-sS"), QStringLiteral("-w"), QStringLiteral("%{num_connects}\\n"),
                     QStringLiteral("-u"), m_user + QLatin1Char(':') + m_password,
                     QStringLiteral("--login-options"), QStringLiteral("AUTH=PLAIN")};
    if (!m_caFile.isEmpty())
        args << QStringLiteral("--ssl-reqd") << QStringLiteral("--cacert") << m_caFile;
    return args + QStringList{QStringLiteral("smtp://127.0.0.1:%1").arg(m_port), QStringLiteral("--mail-from"), m_from,
                              QStringLiteral("--mail-rcpt"), m_to, QStringLiteral("-T"), file};
}

int CurlMail::run(const QStringList &args)
{
    QProcess p;
    p.start(QStringLiteral("curl"), args);
    // Also fails when curl cannot be started or needs more than 60 seconds, a limit that covers
    // all mails together in oneProcess().
    if (!p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        std::fprintf(stderr, "curl failed: %s\n", p.readAllStandardError().constData());
        return -1;
    }
    int connects = 0;
    // curl prints one count per transfer: three mails over one connection give 1, 0, 0, in sum 1.
    // The empty piece after the last newline converts to 0.
    for (const QByteArray &line : p.readAllStandardOutput().split('\n'))
        connects += line.toInt();
    return connects;
}

double CurlMail::perMail(const QStringList &files, int *connects) const
{
    QElapsedTimer t;
    t.start();
    *connects = 0;
    for (const QString &f : files) {
        const int c = run(transfer(f));
        if (c < 0)
            return -1;
        *connects += c;
    }
    return t.nsecsElapsed() / 1e6 / files.size();
}

double CurlMail::oneProcess(const QStringList &files, int *connects) const
{
    QStringList args;
    for (int i = 0; i < files.size(); ++i) {
        // --next resets curl's per-transfer options, so login and TLS arguments are repeated for
        // each file.
        if (i > 0)
            args << QStringLiteral("--next");
        args << transfer(files.at(i));
    }
    QElapsedTimer t;
    t.start();
    *connects = run(args);
    return *connects < 0 ? -1 : t.nsecsElapsed() / 1e6 / files.size();
}
