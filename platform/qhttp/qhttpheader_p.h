#ifndef QHTTPHEADER_P_H
#define QHTTPHEADER_P_H

#include <QList>
#include <QPair>
#include <QSharedData>
#include <QString>

// One record behind the three header types: a request and a response header each use the part
// of it that is theirs, so a copy between the base type and a derived one shares the data.
class QHttpHeaderData : public QSharedData
{
public:
    QList<QPair<QString, QString>> values;
    QString method;
    QString path;
    QString reason;
    int statusCode = 0;
    int majorVersion = 1;
    int minorVersion = 1;
    bool valid = true;
};

// Reads "HTTP/<major>.<minor>"; false for any other text.
bool qHttpParseVersion(const QString &text, int *major, int *minor);
// A header text never carries a line break inside a line: a value taken from outside could
// otherwise add lines or a whole message of its own.
QString qHttpOneLine(const QString &text);

#endif
