#ifndef QUV_AUTOMATIONRESPONSE_H
#define QUV_AUTOMATIONRESPONSE_H

#include <QByteArray>
#include <QSharedDataPointer>
#include <QString>

class AutomationResponseData;
class QTextStream;
class QXmlInputSource;

// The answer of the exchange side for one exchanged document, in the two forms partners use:
// the response XML (root "quvresponse", one child per field) and the catalog text (one
// "name: value" line per field). Exported to the plug-ins of the program.
class AutomationResponse
{
public:
    AutomationResponse();
    // Text beginning exactly with "<?xml" is read as XML, anything else as catalog text.
    explicit AutomationResponse(const QString &text);
    explicit AutomationResponse(const QByteArray &text);
    AutomationResponse(const AutomationResponse &other);
    AutomationResponse &operator=(const AutomationResponse &other);
    ~AutomationResponse();

    QString status() const;
    QString description() const;
    QString info() const;
    QString quvDocId() const;
    QString externalId() const;
    bool isValid() const;

    void setStatus(const QString &status);
    void setDescription(const QString &description);
    void setInfo(const QString &info);
    void setQuvDocId(const QString &id);
    void setExternalId(const QString &id);

    // Catalog reader: a line's key is its text before the first ":", exactly; its value the
    // text after the last ":", trimmed. Always valid afterwards.
    bool process(QTextStream &stream);
    // XML reader; the valid flag becomes the result of the parse. (Qt marks its SAX input
    // deprecated; the response format is read with it all the same.)
    QT_WARNING_PUSH
    QT_WARNING_DISABLE_DEPRECATED
    bool process(QXmlInputSource *source);
    QT_WARNING_POP

    QByteArray serializeToXml() const;
    // In the named codec, "UTF-8" when the name is empty.
    QByteArray serializeToCatalog(const QString &codecName) const;
    // The XML encoding name for a codec name (exact match; "UTF-8" for any other).
    static QString xmlEncoding(const QString &codecName);

    // The field names of both forms, in field order, and the index of a name (-1 for none).
    static const char *const FieldNames[5];
    static int fieldIndex(const QString &name);
    void setField(int index, const QString &value);
    QString field(int index) const;

private:
    friend class StructureParser;
    void setValid(bool valid);

    QSharedDataPointer<AutomationResponseData> d;
};

#endif
