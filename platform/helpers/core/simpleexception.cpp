/*
 * Keeps a UTF-8 copy so what() can return a lasting pointer.
 */
#include "simpleexception.h"

SimpleException::SimpleException(const QString &message) : m_message(message), m_what(message.toUtf8())
{
}
