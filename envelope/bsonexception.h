#ifndef BSONEXCEPTION_H
#define BSONEXCEPTION_H

#include <QString>

// Thrown by value out of the BSON bridge when a value or element has a type it cannot carry.
class BSonException
{
public:
    explicit BSonException(const QString &message) : m_message(message) {}
    QString message() const { return m_message; }

private:
    QString m_message;
};

#endif
