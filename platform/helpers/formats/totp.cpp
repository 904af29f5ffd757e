/*
 * Makes and checks time-based one-time codes with liboath, and converts keys to and from Base32.
 * Both validate overloads end in validateKey: the short one adds the current time, the longer one
 * decodes the secret. Functions that call the library first pass through oathReady, and report a
 * failed initialisation as an empty result or a refusal. A TOTP object holds just its three
 * settings, so remembering used codes is left to the caller, who gets the matched period through
 * step.
 */
#include "totp.h"

#include <QDateTime>

#include <oath.h>
#include <openssl/crypto.h>

#include <cstdlib>

namespace {

// The library wants one initialisation per process before any other call.
bool oathReady()
{
    // The static runs the initialisation once, even with concurrent first calls; a failure is
    // remembered and not retried.
    static const bool ready = oath_init() == OATH_OK;
    return ready;
}

int oathFlags(TOTP::Algorithm algorithm)
{
    switch (algorithm) {
    case TOTP::SHA256:
        return OATH_TOTP_HMAC_SHA256;
    case TOTP::SHA512:
        return OATH_TOTP_HMAC_SHA512;
    case TOTP::SHA1:
        break;
    }
    // No flag means HMAC-SHA1, the library's default.
    return 0;
}

// A guessed code must not learn from how long the comparison took.
int constantTimeCompare(void *handle, const char *candidate)
{
    const QByteArray *given = static_cast<const QByteArray *>(handle);
    // Equal lengths must be established first, because the comparison below reads given->size()
    // bytes from both buffers. Zero means a match.
    if (qstrlen(candidate) != uint(given->size()))
        return 1;
    return CRYPTO_memcmp(candidate, given->constData(), given->size()) == 0 ? 0 : 1;
}

} // namespace

// A period of zero or less becomes 30, as the time is divided by it; digits are kept unchecked
// here and tested on use.
TOTP::TOTP(int period, Algorithm algorithm, int digits)
    : m_period(period > 0 ? period : 30)
    , m_algorithm(algorithm)
    , m_digits(digits)
{
}

QString TOTP::code(const QByteArray &key, qint64 unixTime) const
{
    if (!oathReady() || key.isEmpty() || m_digits < 6 || m_digits > 8)
        return QString();
    char out[16] = {};
    if (oath_totp_generate2(key.constData(), key.size(), time_t(unixTime), unsigned(m_period), 0, unsigned(m_digits),
                            oathFlags(m_algorithm), out)
        != OATH_OK)
        return QString();
    return QString::fromLatin1(out);
}

bool TOTP::validate(const QString &secret, const QString &code) const
{
    return validate(secret, code, QDateTime::currentSecsSinceEpoch());
}

bool TOTP::validate(const QString &secret, const QString &code, qint64 unixTime, qint64 *step) const
{
    bool ok = false;
    const QByteArray key = decodeBase32(secret, &ok);
    return ok && validateKey(key, code, unixTime, step);
}

bool TOTP::validateKey(const QByteArray &key, const QString &code, qint64 unixTime, qint64 *step) const
{
    if (!oathReady() || key.isEmpty() || m_digits < 6 || m_digits > 8 || code.size() != m_digits)
        return false;
    // Just ASCII digits pass; QChar::isDigit would also admit those of other scripts.
    for (const QChar c : code) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
    }
    QByteArray given = code.toLatin1();
    int position = 0;
    uint64_t counter = 0;
    // With period 30 and time 1000 the current count is 33, so codes of 32, 33 and 34 match.
    const int found = oath_totp_validate4_callback(key.constData(), key.size(), time_t(unixTime), unsigned(m_period), 0,
                                                   unsigned(m_digits), size_t(Drift), &position, &counter,
                                                   oathFlags(m_algorithm), constantTimeCompare, &given);
    if (found < 0)
        return false;
    // Written on a match alone; a refusal leaves the caller's value untouched.
    if (step)
        *step = qint64(counter);
    return true;
}

QByteArray TOTP::decodeBase32(const QString &secret, bool *ok)
{
    if (ok)
        *ok = false;
    QByteArray text = secret.toUpper().toLatin1();
    text.replace(' ', QByteArray());
    if (text.isEmpty() || !oathReady())
        return QByteArray();
    // Apps and issuers often leave the padding off; the decoder insists on it.
    while (text.size() % 8)
        text.append('=');
    char *out = nullptr;
    size_t length = 0;
    if (oath_base32_decode(text.constData(), text.size(), &out, &length) != OATH_OK) {
        free(out);
        return QByteArray();
    }
    const QByteArray key(out, int(length));
    // The library's buffer holds the raw key, so it is wiped after copying and before being freed.
    OPENSSL_cleanse(out, length);
    free(out);
    if (ok)
        *ok = !key.isEmpty();
    return key;
}

QString TOTP::encodeBase32(const QByteArray &key)
{
    if (key.isEmpty() || !oathReady())
        return QString();
    char *out = nullptr;
    size_t length = 0;
    if (oath_base32_encode(key.constData(), key.size(), &out, &length) != OATH_OK) {
        free(out);
        return QString();
    }
    const QString text = QString::fromLatin1(out, int(length));
    free(out);
    return text;
}
