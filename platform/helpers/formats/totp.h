#ifndef QUV_TOTP_H
#define QUV_TOTP_H

#include <QByteArray>
#include <QString>

// Time-based one-time passwords: an HMAC of the count of periods since the epoch, cut to a
// number of decimal digits. The shared secret travels as Base32 text, as authenticator apps
// take it from an enrolment link.
class TOTP
{
public:
    enum Algorithm { SHA1 = 0, SHA256 = 1, SHA512 = 2 };

    // Periods accepted on either side of the current one: a phone clock a little off, or a
    // code typed in just as its period ended, still passes; anything further is refused.
    static constexpr int Drift = 1;

    // period in seconds; digits from 6 to 8.
    TOTP(int period = 30, Algorithm algorithm = SHA256, int digits = 6);

    int period() const { return m_period; }
    Algorithm algorithm() const { return m_algorithm; }
    int digits() const { return m_digits; }

    // The code of the raw key at a time (seconds since the epoch); empty when it cannot be made.
    QString code(const QByteArray &key, qint64 unixTime) const;

    // Whether code is the code of the Base32 secret now, within the drift.
    bool validate(const QString &secret, const QString &code) const;
    // The same at a given time; step, when given, receives the period (count since the epoch)
    // that the code belongs to, so that a caller can refuse a code used before.
    bool validate(const QString &secret, const QString &code, qint64 unixTime, qint64 *step = nullptr) const;
    bool validateKey(const QByteArray &key, const QString &code, qint64 unixTime, qint64 *step = nullptr) const;

    // The key bytes of Base32 text (case and blanks ignored); empty with ok false when the text
    // is no Base32.
    static QByteArray decodeBase32(const QString &secret, bool *ok = nullptr);
    static QString encodeBase32(const QByteArray &key);

private:
    int m_period;
    Algorithm m_algorithm;
    int m_digits;
};

#endif
