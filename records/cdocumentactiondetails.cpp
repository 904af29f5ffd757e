/*
 * Keeps a list of action details, answers lookups by id, and moves the list to and from XML. The
 * constructors defined here call registerOnce, so the type is registered by the time such a list
 * exists. The lookups by id share find and so agree on which detail an id means. Writing takes the
 * list out of a QVariant, and reading returns a new list in one.
 */
#include "cdocumentactiondetails.h"

#include "recordxml.h"

// Nothing run by the initialiser may construct a CDocumentActionDetails: the constructors call
// this method, and re-entering a static's initialisation is undefined behaviour.
void CDocumentActionDetails::registerOnce()
{
    // A function-local static is initialised once, also when threads race to the first use.
    static const bool registered = [] {
        CDocumentActionDetail(); // the items' own serialisers must be there before a list is read
        RecordXml::registerType<CDocumentActionDetails>("CDocumentActionDetails");
        return true;
    }();
    Q_UNUSED(registered)
}

CDocumentActionDetails::CDocumentActionDetails()
{
    registerOnce();
}

CDocumentActionDetails::CDocumentActionDetails(const CDocumentActionDetails &other)
    : CLightListOf<CDocumentActionDetail, CDocumentActionDetails>(other)
{
    registerOnce();
}

CDocumentActionDetails::CDocumentActionDetails(const QList<CDocumentActionDetail> &list)
{
    registerOnce();
    // The base operator is named on purpose: a plain assignment of the list would convert it
    // through this same constructor and recurse without end.
    QList<CDocumentActionDetail>::operator=(list);
}

// The pointer leads into the list itself, so use it before the list is changed or destroyed;
// nullptr means no match.
const CDocumentActionDetail *CDocumentActionDetails::find(const QString &detailId) const
{
    for (const CDocumentActionDetail &detail : *this) {
        if (detail.detailId() == detailId)
            return &detail;
    }
    return nullptr;
}

bool CDocumentActionDetails::containsId(const QString &detailId) const
{
    return find(detailId) != nullptr;
}

// An unknown id gives an empty string, just as a detail without a name does; containsId tells the
// two apart.
QString CDocumentActionDetails::nameForId(const QString &detailId) const
{
    const CDocumentActionDetail *detail = find(detailId);
    return detail ? detail->detailName() : QString();
}

QByteArray CDocumentActionDetails::dataForId(const QString &detailId) const
{
    const CDocumentActionDetail *detail = find(detailId);
    return detail ? detail->detailData() : QByteArray();
}

// Positions need not match those in the list: details named "A", "" and "B" give "A", "B".
QStringList CDocumentActionDetails::names() const
{
    QStringList result;
    for (const CDocumentActionDetail &detail : *this) {
        if (!detail.detailName().isEmpty())
            result.append(detail.detailName());
    }
    return result;
}

QVariantList CDocumentActionDetails::toList() const
{
    QVariantList result;
    for (const CDocumentActionDetail &detail : *this)
        result.append(detail.toMap());
    return result;
}

void CDocumentActionDetails::save(QDomDocument &doc, QDomElement &element, const QVariant &value)
{
    RecordXml::writeItems(doc, element, RecordXml::valueOr<CDocumentActionDetails>(value));
}

void CDocumentActionDetails::saveStream(QXmlStreamWriter &writer, const QVariant &value)
{
    RecordXml::writeItems(writer, RecordXml::valueOr<CDocumentActionDetails>(value));
}

QVariant CDocumentActionDetails::load(const QDomElement &element)
{
    CDocumentActionDetails list;
    RecordXml::readItems<CDocumentActionDetail>(element, list);
    return QVariant::fromValue(list);
}

QVariant CDocumentActionDetails::loadStream(QXmlStreamReader &reader)
{
    return RecordXml::readList<CDocumentActionDetail, CDocumentActionDetails>(reader);
}

QVariant CDocumentActionDetails::loadPlain(PlainXmlReader &reader)
{
    return RecordXml::readList<CDocumentActionDetail, CDocumentActionDetails>(reader);
}
