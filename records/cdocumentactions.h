#ifndef CDOCUMENTACTIONS_H
#define CDOCUMENTACTIONS_H

#include "cdocumentaction.h"
#include "clightlist.h"
#include "prpobjectbytearraysigned.h"

class PlainXmlReader;

// The audit trail of one document: its actions in trail order, a row list for the database
// layer, and a signed property whose plain value is the trail document
//   <?xml version="1.0" encoding="UTF-8"?><DocumentActions version="2.0">...</DocumentActions>
// with one typed value element per action and no white space between elements.
class CDocumentActions : public CLightListOf<CDocumentAction, CDocumentActions>, public PrpObjectByteArraySigned
{
public:
    explicit CDocumentActions(const QString &name = QString(), const CertificateProvider &provider = CertificateProvider());
    CDocumentActions(const QList<CDocumentAction> &list);
    CDocumentActions(const CDocumentActions &other);
    CDocumentActions &operator=(const CDocumentActions &other);
    ~CDocumentActions() override;

    QByteArray toXml() const;
    // The actions of a trail document (also of the older "Action" form), each unchanged.
    static CDocumentActions fromXml(const QByteArray &xml);
    // Replaces the actions by those of the document; reading never fails, so always true.
    bool deserializeXml(const QByteArray &xml);

    bool changed() const override;
    void commit() override;
    void setValue(const QVariant &value) override;
    QByteArray valUnsigned() const override;
    SetResult setValUnsigned(const QByteArray &bytes) override;
    void onInvalidSignature() override;

    // The actions in state New.
    CDocumentActions newActions() const;
    // The actions later than the reference time (all of them for an invalid one); with
    // wholeSeconds both sides are compared without their milliseconds.
    CDocumentActions newerActions(const QDateTime &reference, bool wholeSeconds) const;
    QDateTime maxActionTime() const;
    // This trail plus the other's actions that match none here in type, document, time and user.
    CDocumentActions unionActions(const CDocumentActions &other) const;
    // Appends the other's actions whose ids are not here yet, each id once.
    void appendActions(const CDocumentActions &other);
    // Removes the actions of the given types; returns how many went.
    int removeActionTypes(const QList<int> &types);
    QVariantList toList() const;

    static void save(QDomDocument &doc, QDomElement &element, const QVariant &value);
    static QVariant load(const QDomElement &element);
    static void saveStream(QXmlStreamWriter &writer, const QVariant &value);
    static QVariant loadStream(QXmlStreamReader &reader);
    static QVariant loadPlain(PlainXmlReader &reader);

private:
    static void registerOnce();
    void readOlderForm(QXmlStreamReader &reader);
};

Q_DECLARE_METATYPE(CDocumentActions)

#endif
