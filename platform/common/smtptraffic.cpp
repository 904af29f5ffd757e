/*
 * Turns raw protocol data into masked log lines and remembers the last command and reply for error
 * classification. The data is split into lines, incoming and outgoing update that state, and add
 * masks and stores or prints the result. m_inAuth links the two directions: an outgoing AUTH sets
 * it, and a reply code other than 334 clears it.
 */
#include "smtp_p.h"

#include <QDebug>

namespace {

const QString kMask = QStringLiteral("****");
const int kMaxLines = 2000;

// One block can hold several lines: "250-A\r\n250 B\r\n" gives "250-A" and "250 B". Empty lines
// are dropped.
QStringList splitLines(const QByteArray &data)
{
    QStringList out;
    for (const QByteArray &line : data.split('\n')) {
        QByteArray l = line;
        if (l.endsWith('\r'))
            l.chop(1);
        if (!l.isEmpty())
            out << QString::fromUtf8(l);
    }
    return out;
}

} // namespace

SmtpTraffic::SmtpTraffic(const QStringList &secrets, bool keep, bool debug)
    : m_keep(keep), m_debug(debug)
{
    for (const QString &s : secrets)
        addSecret(s);
}

void SmtpTraffic::addSecret(const QString &secret)
{
    // Very short secrets would blank out ordinary words of the log; the AUTH masking covers them.
    if (secret.size() < 4)
        return;
    // The Base64 form is needed because AUTH LOGIN sends the password that way.
    m_secrets << secret << QString::fromLatin1(secret.toUtf8().toBase64());
}

QString SmtpTraffic::mask(const QString &text) const
{
    QString out = text;
    for (const QString &s : m_secrets)
        out.replace(s, kMask);
    return out;
}

void SmtpTraffic::add(const QString &line)
{
    // Callers update the last command and reply themselves, so classification works with logging
    // off.
    if (!m_keep && !m_debug)
        return;
    const QString masked = mask(line);
    if (m_debug)
        qDebug().noquote() << "Smtp::traffic:" << masked;
    if (m_keep) {
        m_lines << masked;
        if (m_lines.size() > kMaxLines)
            m_lines.removeFirst();
    }
}

void SmtpTraffic::incoming(const QByteArray &data)
{
    for (const QString &line : splitLines(data)) {
        bool ok = false;
        // The first three characters suffice for final and continued replies alike: "250-SIZE" and
        // "250 OK" both give 250.
        const int code = line.left(3).toInt(&ok);
        if (ok) {
            m_lastCode = code;
            m_lastReply = mask(line);
        }
        // A 334 reply carries the server's side of the AUTH exchange (challenges, or an OAuth
        // error document); any other reply ends the exchange.
        if (m_inAuth && code == 334) {
            add(QStringLiteral("S: 334 ") + kMask);
            continue;
        }
        if (m_inAuth && ok)
            m_inAuth = false;
        add(QStringLiteral("S: ") + line);
    }
}

void SmtpTraffic::outgoing(const QByteArray &data)
{
    for (const QString &line : splitLines(data)) {
        // These lines are answers to challenges, not commands. Skipping them leaves lastCommand at
        // AUTH, so a 535 reply is classed as a failed login.
        if (m_inAuth) {
            add(QStringLiteral("C: ") + kMask);
            continue;
        }
        // Cuts at the first space and then at a colon: "MAIL FROM:<a>" gives "MAIL".
        const QString verb = line.section(QLatin1Char(' '), 0, 0).section(QLatin1Char(':'), 0, 0).toUpper();
        m_lastCommand = verb;
        if (verb == QLatin1String("AUTH")) {
            m_inAuth = true;
            const QString mechanism = line.section(QLatin1Char(' '), 1, 1);
            const bool initial = !line.section(QLatin1Char(' '), 2).isEmpty();
            add(QStringLiteral("C: AUTH ") + mechanism + (initial ? QStringLiteral(" ") + kMask : QString()));
            continue;
        }
        add(QStringLiteral("C: ") + line);
    }
}

void SmtpTraffic::messageData(qint64 bytes)
{
    // Marks that the mail text has begun, so a later refusal is not credited to the DATA command.
    m_lastCommand = QStringLiteral("BODY");
    add(QStringLiteral("C: [%1 bytes of message data]").arg(bytes));
}

void SmtpTraffic::info(const QString &text)
{
    for (const QString &line : splitLines(text.toUtf8())) {
        // The record-by-record TLS handshake trace says nothing that the summary lines
        // ("SSL connection using ...", the certificate) do not.
        if (line.startsWith(QLatin1String("TLSv")))
            continue;
        add(QStringLiteral("* ") + line);
    }
}
