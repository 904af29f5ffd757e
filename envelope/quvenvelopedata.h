#ifndef QUVENVELOPEDATA_H
#define QUVENVELOPEDATA_H

#include <QString>

// The signed document envelope. For now it carries the document id maker that the automation
// program uses for new documents.
class QUVEnvelopeData
{
public:
    // 32 lowercase hex digits: MD5 of a fresh GUID, the local time ("yyyyMMddhhmmsszzz") and seed.
    static QString createDocumentId(const QString &seed);
};

#endif
