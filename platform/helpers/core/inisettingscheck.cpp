/*
 * Each read fetches the trimmed text of a key, takes empty text as a missing setting and tests the
 * rest against a rule. integer, port and base64 return false for a bad value and keep the message
 * in m_error, which a later successful read does not clear. The integerOr pair logs the message
 * instead and goes on with a substitute value.
 */
#include "inisettingscheck.h"

#include "inisettings.h"

#include <QtDebug>

IniSettingsCheck::IniSettingsCheck(const IniSettings *ini)
    : m_ini(ini)
{
}

QString IniSettingsCheck::rawValue(const QString &key) const
{
    return m_ini ? m_ini->value(key).trimmed() : QString();
}

QString IniSettingsCheck::fileName() const
{
    return m_ini ? m_ini->filename() : QString();
}

QString IniSettingsCheck::invalidText(const QString &file, const QString &key, const QString &value, const QString &rule)
{
    // One arg call takes all four texts, so a "%2" inside a file name or value is not replaced in
    // turn, as it could be with chained calls.
    return QStringLiteral("Invalid setting in %1: %2 = %3 (%4)").arg(file, key, value, rule);
}

QString IniSettingsCheck::rangeRule(int min, int max)
{
    return QStringLiteral("a whole number from %1 to %2").arg(min).arg(max);
}

bool IniSettingsCheck::parseInteger(const QString &text, int min, int max, int *value)
{
    bool ok = false;
    // Decimal only: "010" is ten, not eight, and "0x10" no number at all.
    const qlonglong number = text.toLongLong(&ok, 10);
    // The range is tested on the 64-bit number before narrowing: with 0 to 65535, "4294967297" is
    // refused, where a plain cast to int would give 1.
    if (!ok || number < min || number > max)
        return false;
    *value = int(number);
    return true;
}

bool IniSettingsCheck::integer(const QString &key, int min, int max, int defaultValue, int *value)
{
    const QString text = rawValue(key);
    *value = defaultValue;
    if (text.isEmpty())
        return true;
    if (parseInteger(text, min, max, value))
        return true;
    *value = defaultValue;
    m_error = invalidText(fileName(), key, text, rangeRule(min, max));
    return false;
}

bool IniSettingsCheck::port(const QString &key, int defaultValue, int *value)
{
    const QString text = rawValue(key);
    *value = defaultValue;
    if (text.isEmpty())
        return true;
    int number = 0;
    // Zero passes the range so that it can select the default: with a default of 8080, "0" gives
    // 8080, "443" gives 443 and "65536" fails.
    if (parseInteger(text, 0, 65535, &number)) {
        *value = number == 0 ? defaultValue : number;
        return true;
    }
    m_error = invalidText(fileName(), key, text, QStringLiteral("a port number from 1 to 65535"));
    return false;
}

bool IniSettingsCheck::base64(const QString &key, QByteArray *value, bool secret)
{
    const QString text = rawValue(key);
    value->clear();
    // A missing key succeeds with an empty array, so a caller that needs the bytes must test for
    // them itself.
    if (text.isEmpty())
        return true;
    const QByteArray::FromBase64Result decoded =
        QByteArray::fromBase64Encoding(text.toLatin1(), QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
    // Characters outside Latin-1 become "?", which the strict decoding refuses as well.
    if (decoded && !decoded.decoded.isEmpty()) {
        *value = decoded.decoded;
        return true;
    }
    m_error = invalidText(fileName(), key, secret ? QStringLiteral("(hidden)") : text, QStringLiteral("Base64 text"));
    return false;
}

int IniSettingsCheck::integerOr(const QString &key, int min, int max, int defaultValue) const
{
    return integerOr(key, min, max, defaultValue, defaultValue);
}

// Neither substitute is checked against the range. With 1 to 10, missing 5 and bad 1, empty text
// gives 5, "7" gives 7 and "12" gives 1 with a warning.
int IniSettingsCheck::integerOr(const QString &key, int min, int max, int missingValue, int badValue) const
{
    const QString text = rawValue(key);
    int value = missingValue;
    if (text.isEmpty() || parseInteger(text, min, max, &value))
        return value;
    qWarning().noquote() << invalidText(fileName(), key, text, rangeRule(min, max))
            + QStringLiteral("; the default %1 is used").arg(badValue);
    return badValue;
}
