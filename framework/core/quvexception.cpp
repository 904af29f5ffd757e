/*
 * Fills the exception value through a chain of delegating constructors that ends in the one taking
 * severity, code, position and rs. The constructors that take text pass through the list form, so
 * they carry QuvNoError and rs 0 until a setter changes them. Further lines are appended in call
 * order.
 */
#include "quvexception.h"

QUVException::QUVException()
    : QUVException(SeverityUnknown, QuvNoError, SrcUnknown, 0)
{
}

QUVException::QUVException(SeverityLevel severity, QuvErrorCode code, SrcPosition position, int rs)
    : m_severity(severity)
    , m_code(code)
    , m_position(position)
    , m_rs(rs)
{
}

QUVException::QUVException(SeverityLevel severity, SrcPosition position, const QStringList &lines)
    : QUVException(severity, QuvNoError, position, 0)
{
    // Assigned in the body, since a delegating constructor may not initialise members itself.
    m_lines = lines;
}

QUVException::QUVException(SeverityLevel severity, SrcPosition position, const QString &line)
    : QUVException(severity, position, QStringList{line})
{
}

QUVException::QUVException(SeverityLevel severity, SrcPosition position, const QString &line1,
                           const QString &line2)
    : QUVException(severity, position, QStringList{line1, line2})
{
}

QUVException::QUVException(SeverityLevel severity, SrcPosition position, const QString &line1,
                           const QString &line2, const QString &line3)
    : QUVException(severity, position, QStringList{line1, line2, line3})
{
}

void QUVException::addInfoLine(const QString &line)
{
    m_lines.append(line);
}

void QUVException::addInfoLines(const QStringList &lines)
{
    m_lines.append(lines);
}

QUVException &QUVException::operator<<(const QString &line)
{
    m_lines.append(line);
    return *this;
}
