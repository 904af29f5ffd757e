/*
 * Copies text from C strings, Qt types or libxml2 into one byte array and keeps beside it whether
 * the source was null, so that null and empty text stay distinct.
 */
#include "xmlstring.h"

#include <libxml/globals.h>

XmlString::XmlString(const char *text) : m_bytes(text), m_null(text == nullptr) {}
XmlString::XmlString(const QString &text) : m_bytes(text.toUtf8()), m_null(text.isNull()) {}
XmlString::XmlString(const QByteArray &text) : m_bytes(text), m_null(text.isNull()) {}

XmlString::XmlString(xmlChar *owned)
    : m_bytes(reinterpret_cast<const char *>(owned)), m_null(owned == nullptr)
{
    // The bytes were copied; the libxml2 string is ours to free.
    if (owned)
        xmlFree(owned);
}

XmlString::~XmlString() = default;
XmlString::XmlString(const XmlString &other) = default;
XmlString &XmlString::operator=(const XmlString &other) = default;

bool XmlString::operator==(const xmlChar *other) const
{
    // A null pointer equals only a null text; an empty text compared with it gives false.
    if (!other)
        return m_null;
    return !m_null && xmlStrEqual(xml(), other);
}
