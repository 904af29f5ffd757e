#ifndef QUV_SIMPLEEXCEPTION_H
#define QUV_SIMPLEEXCEPTION_H

#include <QByteArray>
#include <QString>

#include <exception>

// An exception carrying one message; thrown by value, caught by const reference.
class SimpleException : public std::exception
{
public:
    explicit SimpleException(const QString &message);

    QString message() const { return m_message; }
    const char *what() const noexcept override { return m_what.constData(); }

private:
    QString m_message;
    QByteArray m_what;
};

#endif
