/*
 * Carries severity, code, source position, an rs number and text lines from the throwing code to a
 * handler. Constructors set the starting values, setters can replace the single values on the way,
 * and the lines can only be appended, so they stay in the order added.
 */
#ifndef QUV_QUVEXCEPTION_H
#define QUV_QUVEXCEPTION_H

#include "quvexceptioncodes.h"

#include <QString>
#include <QStringList>

// The exception value the system's libraries throw when loading or checking data fails. Thrown
// and caught by value; deliberately without virtual functions.
class QUVException
{
public:
    QUVException();
    QUVException(SeverityLevel severity, QuvErrorCode code, SrcPosition position, int rs);
    QUVException(SeverityLevel severity, SrcPosition position, const QStringList &lines);
    QUVException(SeverityLevel severity, SrcPosition position, const QString &line);
    QUVException(SeverityLevel severity, SrcPosition position, const QString &line1, const QString &line2);
    QUVException(SeverityLevel severity, SrcPosition position, const QString &line1, const QString &line2,
                 const QString &line3);

    SeverityLevel getSeverityLevel() const { return m_severity; }
    void setSeverityLevel(SeverityLevel severity) { m_severity = severity; }
    QuvErrorCode getErrorCode() const { return m_code; }
    void setErrorCode(QuvErrorCode code) { m_code = code; }
    SrcPosition getSrcPosition() const { return m_position; }
    void setSrcPosition(SrcPosition position) { m_position = position; }
    int getRS() const { return m_rs; }
    void setRS(int rs) { m_rs = rs; }

    QStringList getInfoLines() const { return m_lines; }
    void addInfoLine(const QString &line);
    void addInfoLines(const QStringList &lines);
    // Returns this object for chaining: starting from line a, << b << c leaves a, b, c.
    QUVException &operator<<(const QString &line);

private:
    // These four have no default initialiser, so a new constructor must set them or delegate to
    // one that does.
    SeverityLevel m_severity;
    QuvErrorCode m_code;
    SrcPosition m_position;
    int m_rs;
    QStringList m_lines;
};

#endif
