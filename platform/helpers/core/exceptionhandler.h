#ifndef QUV_EXCEPTIONHANDLER_H
#define QUV_EXCEPTIONHANDLER_H

#include <QString>

// Where code that catches an exception it cannot act on reports it, so that every such report
// goes one way (a warning line) instead of being written differently by each caller.
class ExceptionHandler
{
public:
    static ExceptionHandler *instance();

    // The text as one warning line; it must not carry secrets or document content.
    void handleException(const QString &text);
    // Only inside a catch block: reports the exception being handled with the text of its kind,
    // "***** Bad Allocation Exception <where> - <what>", "***** Standard Exception <where> -
    // <what>" or "***** Generic Exception <where>".
    void handleCurrentException(const QString &where);

private:
    ExceptionHandler() = default;
};

#endif
