#ifndef QUV_XMLSTRING_H
#define QUV_XMLSTRING_H

#include <QByteArray>
#include <QString>

#include <libxml/xmlstring.h>

// A UTF-8 text as libxml2 takes and gives it. Built from a (non-const) libxml2 string it takes
// that string over and frees it with xmlFree, which is how node contents and attribute values
// come out of libxml2; a null string gives a null text.
class XmlString
{
public:
    XmlString() = default;
    XmlString(const char *text);
    XmlString(const QString &text);
    XmlString(const QByteArray &text);
    // Takes over a string that libxml2 allocated (may be null).
    explicit XmlString(xmlChar *owned);
    ~XmlString();
    XmlString(const XmlString &other);
    XmlString &operator=(const XmlString &other);

    bool isNull() const { return m_null; }
    const char *c_str() const { return m_bytes.constData(); }
    const xmlChar *xml() const { return reinterpret_cast<const xmlChar *>(m_bytes.constData()); }
    int length() const { return m_bytes.size(); }
    QString toString() const { return QString::fromUtf8(m_bytes); }
    QByteArray toByteArray() const { return m_bytes; }
    operator QString() const { return toString(); }
    bool operator==(const xmlChar *other) const;
    bool operator!=(const xmlChar *other) const { return !(*this == other); }

private:
    QByteArray m_bytes;
    bool m_null = true;
};

#endif
