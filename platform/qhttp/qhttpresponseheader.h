#ifndef QHTTPRESPONSEHEADER_H
#define QHTTPRESPONSEHEADER_H

#include "qhttpheader.h"

#include <QMetaType>

// Status line (version, status code, reason text) and header lines of an HTTP response.
class QHttpResponseHeader : public QHttpHeader
{
public:
    // An empty header, not valid until a status line is set.
    QHttpResponseHeader();
    QHttpResponseHeader(int code, const QString &text = QString(), int majorVer = 1, int minorVer = 1);
    QHttpResponseHeader(const QHttpResponseHeader &other);
    explicit QHttpResponseHeader(const QHttpHeader &other);
    explicit QHttpResponseHeader(const QString &text);
    QHttpResponseHeader &operator=(const QHttpResponseHeader &other);

    void setStatusLine(int code, const QString &text = QString(), int majorVer = 1, int minorVer = 1);
    int statusCode() const;
    QString reasonPhrase() const;

    int majorVersion() const override;
    int minorVersion() const override;
    QString toString() const override;

protected:
    bool parseLine(const QString &line, int number) override;
};

Q_DECLARE_METATYPE(QHttpResponseHeader)

#endif
