/*
 * Reports caught exceptions as single warning lines, choosing the wording by the type of the
 * exception being handled.
 */
#include "exceptionhandler.h"

#include <QtDebug>

#include <exception>
#include <new>

ExceptionHandler *ExceptionHandler::instance()
{
    static ExceptionHandler handler;
    return &handler;
}

void ExceptionHandler::handleException(const QString &text)
{
    qWarning().noquote() << text;
}

void ExceptionHandler::handleCurrentException(const QString &where)
{
    try {
        // Throws the caller's active exception again so the clauses below can sort it;
        // std::bad_alloc must precede its base std::exception to be reached.
        throw;
    } catch (const std::bad_alloc &e) {
        handleException(QStringLiteral("***** Bad Allocation Exception %1 - %2").arg(where, QString::fromLocal8Bit(e.what())));
    } catch (const std::exception &e) {
        handleException(QStringLiteral("***** Standard Exception %1 - %2").arg(where, QString::fromLocal8Bit(e.what())));
    } catch (...) {
        handleException(QStringLiteral("***** Generic Exception %1").arg(where));
    }
}
