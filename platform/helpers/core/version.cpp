/*
 * Reads a version's numbers out of free text and orders versions by validity, then major, then
 * minor number; the text itself takes no part in a comparison.
 */
#include "version.h"

#include <QRegularExpression>

Version::Version(int major, int minor, const QString &text)
    : m_valid(true), m_major(major), m_minor(minor), m_text(text)
{
}

Version::Version(const QString &text) : m_text(text)
{
    // The minor part is optional and what follows is ignored: "2.1.5 beta" gives 2 and 1, "7"
    // gives 7 and 0.
    static const QRegularExpression numbers(QStringLiteral("^\\s*(\\d+)(?:\\.(\\d+))?"));
    const QRegularExpressionMatch match = numbers.match(text);
    if (!match.hasMatch())
        return;
    bool majorOk = false, minorOk = true;
    const int major = match.captured(1).toInt(&majorOk);
    const int minor = match.capturedLength(2) ? match.captured(2).toInt(&minorOk) : 0;
    if (!majorOk || !minorOk)
        return;  // numbers beyond int are no version we could compare
    m_valid = true;
    m_major = major;
    m_minor = minor;
}

QString Version::toString() const
{
    if (!m_valid)
        return m_text;
    // The text is parsed again because the constructor with numbers takes any text: Version(2, 1,
    // "beta") gives "2.1".
    const Version fromText(m_text);
    if (fromText == *this)
        return m_text;
    return QStringLiteral("%1.%2").arg(m_major).arg(m_minor);
}

bool Version::operator==(const Version &other) const
{
    return m_valid == other.m_valid && m_major == other.m_major && m_minor == other.m_minor;
}

bool Version::operator<(const Version &other) const
{
    // A null version sorts before a valid one, even before 0.0.
    if (m_valid != other.m_valid)
        return !m_valid;
    if (m_major != other.m_major)
        return m_major < other.m_major;
    return m_minor < other.m_minor;
}
