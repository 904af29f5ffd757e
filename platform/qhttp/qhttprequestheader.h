#ifndef QHTTPREQUESTHEADER_H
#define QHTTPREQUESTHEADER_H

#include "qhttpheader.h"

#include <QMetaType>

// Request line (method, path as sent, version) and header lines of an HTTP request.
class QHttpRequestHeader : public QHttpHeader
{
public:
    // An empty header, not valid until a request line is set.
    QHttpRequestHeader();
    QHttpRequestHeader(const QString &method, const QString &path, int majorVer = 1, int minorVer = 1);
    QHttpRequestHeader(const QHttpRequestHeader &other);
    explicit QHttpRequestHeader(const QHttpHeader &other);
    explicit QHttpRequestHeader(const QString &text);
    QHttpRequestHeader &operator=(const QHttpRequestHeader &other);

    void setRequest(const QString &method, const QString &path, int majorVer = 1, int minorVer = 1);
    QString method() const;
    QString path() const;

    int majorVersion() const override;
    int minorVersion() const override;
    QString toString() const override;

protected:
    bool parseLine(const QString &line, int number) override;
};

Q_DECLARE_METATYPE(QHttpRequestHeader)

#endif
