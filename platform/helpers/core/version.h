#ifndef QUV_VERSION_H
#define QUV_VERSION_H

#include <QString>

// A program or format version: major and minor number and the text it is shown as
// ("2.0", "2.1.5 beta"). Versions compare by their numbers.
class Version
{
public:
    Version() = default;  // the null version
    Version(int major, int minor, const QString &text = QString());
    // Takes the numbers from the leading "major[.minor]" of the text; a text without them gives
    // a null version.
    explicit Version(const QString &text);

    bool isNull() const { return !m_valid; }
    int majorVersion() const { return m_major; }
    int minorVersion() const { return m_minor; }
    QString text() const { return m_text; }
    // The text when it carries the version's numbers, else "major.minor"; Version(toString())
    // equals this version.
    QString toString() const;

    bool operator==(const Version &other) const;
    bool operator!=(const Version &other) const { return !(*this == other); }
    bool operator<(const Version &other) const;
    bool operator>(const Version &other) const { return other < *this; }
    bool operator<=(const Version &other) const { return !(other < *this); }
    bool operator>=(const Version &other) const { return !(*this < other); }

private:
    bool m_valid = false;
    int m_major = 0;
    int m_minor = 0;
    QString m_text;
};

#endif
