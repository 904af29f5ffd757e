/*
 * Turns the XML reader's three problem callbacks into one stored text. They differ only in the
 * kind they pass to setErrorString(), and their false return tells the reader to stop. A later
 * problem overwrites the earlier text.
 */
#include "errorhandler.h"

#include <QtDebug>

QT_WARNING_DISABLE_DEPRECATED

ErrorHandler::ErrorHandler() = default;
ErrorHandler::~ErrorHandler() = default;

bool ErrorHandler::warning(const QXmlParseException &exception)
{
    setErrorString(QStringLiteral("Warning"), exception);
    return false;
}

bool ErrorHandler::error(const QXmlParseException &exception)
{
    setErrorString(QStringLiteral("Error"), exception);
    return false;
}

bool ErrorHandler::fatalError(const QXmlParseException &exception)
{
    setErrorString(QStringLiteral("FatalError"), exception);
    return false;
}

QString ErrorHandler::errorString() const { return m_error; }

void ErrorHandler::setErrorString(const QString &kind, const QXmlParseException &exception)
{
    // The message goes in last: each arg() fills the lowest marker still present, so a "%1" inside
    // a message inserted earlier would itself be filled.
    m_error = QStringLiteral("%1 in line %2, column %3 (%4)")
                  .arg(kind)
                  .arg(exception.lineNumber())
                  .arg(exception.columnNumber())
                  .arg(exception.message());
    qDebug().noquote() << "ErrorHandler::setErrorString(): " + m_error;
}
