#ifndef CDOCUMENTACTIONDETAILS_H
#define CDOCUMENTACTIONDETAILS_H

#include "cdocumentactiondetail.h"
#include "clightlist.h"

class PlainXmlReader;

// The ordered details of one document audit action, with lookups by detail id.
class CDocumentActionDetails : public CLightListOf<CDocumentActionDetail, CDocumentActionDetails>
{
public:
    CDocumentActionDetails();
    CDocumentActionDetails(const CDocumentActionDetails &other);
    CDocumentActionDetails(const QList<CDocumentActionDetail> &list);
    CDocumentActionDetails &operator=(const CDocumentActionDetails &other) = default;

    // Lookups compare the detail id exactly; the first matching detail answers.
    bool containsId(const QString &detailId) const;
    QString nameForId(const QString &detailId) const;
    QByteArray dataForId(const QString &detailId) const;
    // The names that are not empty, in order, repeats kept.
    QStringList names() const;
    // One map per detail (its toMap), in order.
    QVariantList toList() const;

    static void save(QDomDocument &doc, QDomElement &element, const QVariant &value);
    static QVariant load(const QDomElement &element);
    static void saveStream(QXmlStreamWriter &writer, const QVariant &value);
    static QVariant loadStream(QXmlStreamReader &reader);
    static QVariant loadPlain(PlainXmlReader &reader);

private:
    static void registerOnce();
    const CDocumentActionDetail *find(const QString &detailId) const;
};

Q_DECLARE_METATYPE(CDocumentActionDetails)

#endif
