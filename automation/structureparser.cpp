/*
 * Copies the texts directly under the root element quvresponse into an AutomationResponse during a
 * SAX parse. startElement() records the open element and empties m_text, characters() fills it,
 * and endElement() decides whether to store it. Another root stops the parse with m_error set.
 */
#include "structureparser.h"

#include "automationresponse.h"

#include <QObject>

QT_WARNING_DISABLE_DEPRECATED

StructureParser::StructureParser(AutomationResponse *response) : m_response(response) {}

StructureParser::~StructureParser() = default;

bool StructureParser::startDocument()
{
    m_elements.clear();
    return true;
}

bool StructureParser::endDocument() { return true; }

bool StructureParser::startElement(const QString &, const QString &, const QString &qName, const QXmlAttributes &)
{
    if (m_elements.isEmpty() && qName != QLatin1String("quvresponse")) {
        //: Wrong content: the element QuvResponse was expected.
        m_error = QObject::tr("WRONG_CONTENT_TAG_QUVRESPONSE_EXPECTED");
        return false;
    }
    m_elements.append(qName);
    m_text.clear();
    return true;
}

bool StructureParser::endElement(const QString &, const QString &, const QString &qName)
{
    m_elements.removeAll(qName);
    if (m_elements.isEmpty())
        return true;
    // After "quvresponse/a/b" closes b, the last name is a, so b's text is skipped; only direct
    // children of the root pass.
    if (m_elements.last() == QLatin1String("quvresponse")) {
        const int index = AutomationResponse::fieldIndex(qName);
        if (index >= 0)
            m_response->setField(index, m_text);
    }
    return true;
}

bool StructureParser::characters(const QString &text)
{
    // Appended, since a reader may deliver one text in several pieces.
    m_text += text;
    return true;
}

QString StructureParser::errorString() const { return m_error; }
