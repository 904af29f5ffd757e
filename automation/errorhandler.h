#ifndef QUV_ERRORHANDLER_H
#define QUV_ERRORHANDLER_H

#include <QString>
#include <QXmlErrorHandler>

// Keeps the last problem of an XML parse as "<kind> in line <l>, column <c> (<message>)"; every
// problem, a warning as well, stops the parse.
// Qt marks its SAX classes deprecated; the response format is read with them all the same.
QT_WARNING_PUSH
QT_WARNING_DISABLE_DEPRECATED

class ErrorHandler : public QXmlErrorHandler
{
public:
    ErrorHandler();
    ~ErrorHandler() override;

    bool warning(const QXmlParseException &exception) override;
    bool error(const QXmlParseException &exception) override;
    bool fatalError(const QXmlParseException &exception) override;
    QString errorString() const override;

    void setErrorString(const QString &kind, const QXmlParseException &exception);

private:
    QString m_error;
};
QT_WARNING_POP

#endif
