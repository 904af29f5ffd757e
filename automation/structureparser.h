#ifndef QUV_STRUCTUREPARSER_H
#define QUV_STRUCTUREPARSER_H

#include <QStringList>
#include <QXmlDefaultHandler>

// Qt marks its SAX classes deprecated; the response format is read with them all the same.
QT_WARNING_PUSH
QT_WARNING_DISABLE_DEPRECATED

class AutomationResponse;

// Reads the response XML into a response: only direct children of the root fill fields.
class StructureParser : public QXmlDefaultHandler
{
public:
    explicit StructureParser(AutomationResponse *response);
    ~StructureParser() override;

    bool startDocument() override;
    bool endDocument() override;
    bool startElement(const QString &namespaceURI, const QString &localName, const QString &qName,
                      const QXmlAttributes &attributes) override;
    bool endElement(const QString &namespaceURI, const QString &localName, const QString &qName) override;
    bool characters(const QString &text) override;
    QString errorString() const override;

private:
    AutomationResponse *m_response;
    QStringList m_elements;
    QString m_text;
    QString m_error;
};
QT_WARNING_POP

#endif
