/*
 * Logs the text it is given as a warning, through one shared handler built at first use.
 */
#include "exceptionhandler.h"

#include <QtDebug>

ExceptionHandler *ExceptionHandler::instance()
{
    static ExceptionHandler handler;
    return &handler;
}

void ExceptionHandler::handleException(const QString &text)
{
    qWarning().noquote() << text;
}
