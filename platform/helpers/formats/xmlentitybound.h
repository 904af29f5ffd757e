#ifndef QUV_XMLENTITYBOUND_H
#define QUV_XMLENTITYBOUND_H

#include <QByteArray>
#include <QString>

// Most characters that the internal entities of one outside XML document may add when a DOM
// reader expands them. The DOM reader bounds each single entity but not how often a large one
// is referenced, so a few hundred kilobytes could otherwise grow into gigabytes.
constexpr qint64 QuvXmlEntityExpansionLimit = qint64(1024) * 1024;

// True when the document's entity declarations stay within limit: the expanded length of each
// declared entity times the references to it, summed over the whole text (references inside
// comments or other declarations count too, which errs on the safe side). Parameter entities,
// recursive entities and a document type that does not parse are refused. A document without
// entity declarations costs one search. *reason says why a document was refused.
bool xmlEntityExpansionWithin(const QByteArray &xml, qint64 limit = QuvXmlEntityExpansionLimit,
                              QString *reason = nullptr);

#endif
