// Fuzz target over what the mail client reads of an SMTP server and a token endpoint: the
// server's replies and our own lines as the mail library traces them, and the token answer.
// No secret of the exchange (password, tokens, their Base64 forms) may reach a traffic line or
// the last reply, the kept lines stay bounded, and a token answer is taken only when it says
// it is one.
#include "smtp_p.h"

#include <cstdint>
#include <cstdlib>

namespace {

const QStringList Secrets{QStringLiteral("s3cret-pass"), QStringLiteral("ya29.access-TOKEN"),
                          QStringLiteral("1//refresh-TOKEN")};

void check(bool condition)
{
    if (!condition)
        abort();
}

bool holdsSecret(const QString &text)
{
    for (const QString &secret : Secrets) {
        if (text.contains(secret) || text.contains(QString::fromLatin1(secret.toUtf8().toBase64())))
            return true;
    }
    return false;
}

// Records of [kind][length][bytes]: what came in, what went out, message data, library text.
void traffic(const uint8_t *data, size_t size)
{
    SmtpTraffic traffic(Secrets, true, false);
    size_t at = 0;
    while (at + 2 <= size) {
        const int kind = data[at] & 3;
        const size_t length = qMin<size_t>(data[at + 1], size - at - 2);
        const QByteArray bytes(reinterpret_cast<const char *>(data + at + 2), int(length));
        at += 2 + length;
        switch (kind) {
        case 0:
            traffic.incoming(bytes);
            break;
        case 1:
            traffic.outgoing(bytes);
            break;
        case 2:
            traffic.messageData(bytes.size());
            break;
        default:
            traffic.info(QString::fromUtf8(bytes));
            break;
        }
        check(traffic.lastCode() >= -99 && traffic.lastCode() <= 999);
        check(!holdsSecret(traffic.lastReply()));
    }
    const QStringList lines = traffic.lines();
    check(lines.size() <= 2000);
    for (const QString &line : lines)
        check(!holdsSecret(line));
}

void tokenAnswer(const uint8_t *data, size_t size)
{
    if (size < 2)
        return;
    const long status = long(data[0]) * 4;
    QString access;
    QString refresh;
    QString detail;
    const QByteArray answer(reinterpret_cast<const char *>(data + 1), int(size - 1));
    const int read = SmtpSession::readTokenAnswer(status, answer, &access, &refresh, &detail);
    if (read == Smtp::NoError) {
        check(status / 100 == 2 && !access.isEmpty() && detail.isEmpty());
    } else {
        check(read == Smtp::TokenError && access.isEmpty());
        check(detail.startsWith(QStringLiteral("token endpoint answered HTTP ") + QString::number(status)));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    // The first byte picks what is read: the exchange's traffic or a token answer.
    if (data[0] & 1)
        tokenAnswer(data + 1, size - 1);
    else
        traffic(data + 1, size - 1);
    return 0;
}
