#ifndef QUV_INISETTINGSCHECK_H
#define QUV_INISETTINGSCHECK_H

#include <QByteArray>
#include <QString>

class IniSettings;

// Reads values of a settings file with the rule of their key. A value that breaks its rule is
// never taken silently: the reads that end a start keep a text naming the file, the key and the
// value; the reads that have a default for a bad value log a warning naming them and the
// default used. A missing or empty value is no fault: it gives the default.
class IniSettingsCheck
{
public:
    // `ini` may be null: every key is then missing.
    explicit IniSettingsCheck(const IniSettings *ini);

    // A whole decimal number from `min` to `max`.
    bool integer(const QString &key, int min, int max, int defaultValue, int *value);
    // A TCP port, 1 to 65535; 0 stands for "none", as a missing value does.
    bool port(const QString &key, int defaultValue, int *value);
    // Base64 text that decodes whole. With `secret` the message leaves the value out.
    bool base64(const QString &key, QByteArray *value, bool secret = true);

    // The same rule as integer, a bad value giving the default with a warning.
    int integerOr(const QString &key, int min, int max, int defaultValue) const;
    // For a rule with one value for a missing setting and another for a bad one.
    int integerOr(const QString &key, int min, int max, int missingValue, int badValue) const;

    // The fault of the last read that failed; empty while none did.
    QString errorString() const { return m_error; }
    // "Invalid setting in <file>: <key> = <value> (<rule>)"
    static QString invalidText(const QString &file, const QString &key, const QString &value, const QString &rule);

private:
    QString rawValue(const QString &key) const;
    QString fileName() const;
    static bool parseInteger(const QString &text, int min, int max, int *value);
    static QString rangeRule(int min, int max);

    const IniSettings *m_ini;
    QString m_error;
};

#endif
