#ifndef QHTTPHEADER_H
#define QHTTPHEADER_H

#include <QList>
#include <QPair>
#include <QSharedDataPointer>
#include <QString>
#include <QStringList>

class QHttpHeaderData;

// The header lines of an HTTP message: an ordered list of name and value pairs in which a name
// may repeat. Names compare without regard to case; the spelling of the first use is kept.
class QHttpHeader
{
public:
    QHttpHeader();
    QHttpHeader(const QHttpHeader &other);
    explicit QHttpHeader(const QString &text);
    virtual ~QHttpHeader();
    QHttpHeader &operator=(const QHttpHeader &other);

    // Replaces the value of the first line with this name, or adds a line.
    void setValue(const QString &key, const QString &value);
    void setValues(const QList<QPair<QString, QString>> &values);
    // Adds a line, also when the name is there already.
    void addValue(const QString &key, const QString &value);
    QList<QPair<QString, QString>> values() const;
    bool hasKey(const QString &key) const;
    // Every name once, in the order of first appearance.
    QStringList keys() const;
    // The value of the first line with this name, empty when there is none.
    QString value(const QString &key) const;
    QStringList allValues(const QString &key) const;
    void removeValue(const QString &key);
    void removeAllValues(const QString &key);

    bool hasContentLength() const;
    uint contentLength() const;
    void setContentLength(int len);
    bool hasContentType() const;
    // The media type without its parameters ("text/html" of "text/html; charset=utf-8").
    QString contentType() const;
    void setContentType(const QString &type);

    // The header lines, each ended by CR LF, and the empty line that ends a header.
    virtual QString toString() const;
    bool isValid() const;

    virtual int majorVersion() const;
    virtual int minorVersion() const;

protected:
    // Reads the text of a header: first line (handed to parseLine with number 0), then the
    // name and value lines up to the first empty line.
    bool parse(const QString &text);
    virtual bool parseLine(const QString &line, int number);
    void setValid(bool valid);
    QString linesToString() const;

    QSharedDataPointer<QHttpHeaderData> d;
};

#endif
