/*
 * Holds one detail of an audit action and moves it between named properties, a key-value map and
 * XML. The values sit in an implicitly shared data object, so copying is cheap and the first write
 * through a copy detaches it. Storage code reaches the values by column name through setProperty()
 * and property(), while the XML functions use element names. Writing goes through fields() and
 * reading through setField(), so a new element has to be added to both and to elementNames(). The
 * shard id takes no part in the XML or the map.
 */
#include "cdocumentactiondetail.h"

#include "cauditlogfielddatabase.h"
#include "recordxml.h"

#include <QSharedData>
#include <QtDebug>

// Copies of a detail share one instance until one of them is written to. The strings and the byte
// array start out null, and only the flag needs an explicit default.
class CDocumentActionDetailData : public QSharedData
{
public:
    QString id;
    QString actionId;
    QString detailId;
    QString detailName;
    QByteArray detailData;
    QString shardId;
    bool isContext = false;
};

namespace {

// "is_context" is reachable by name but left out of the column list, so whole-row writes skip it.
const QStringList &columnNames()
{
    static const QStringList names{"id", "action_id", "detail_id", "detail_name", "detail_data"};
    return names;
}

const QStringList &elementNames()
{
    // The position of each name is its case number in setField(), so reordering or inserting a
    // name here means renumbering the cases there.
    static const QStringList names{"Id", "ActionId", "DetailId", "DetailName", "IsContext", "DetailData"};
    return names;
}

RecordXml::Fields fields(const CDocumentActionDetail &detail)
{
    RecordXml::Fields f{
        {"Id", detail.id()},
        {"ActionId", detail.actionId()},
        {"DetailId", detail.detailId()},
        {"DetailName", detail.detailName()},
        {"IsContext", detail.isContext()},
    };
    // An empty payload gets no element at all. Loading such a record leaves the payload of the
    // fresh detail empty, so the result is the same.
    if (!detail.detailData().isEmpty())
        f.append({"DetailData", detail.detailData()});
    return f;
}

// Turns the element name into its index and calls the matching setter: "IsContext" is at index 4,
// so the value goes through toBool() to setIsContext(). An unlisted name gives -1 and is ignored.
void setField(CDocumentActionDetail &detail, const QString &name, const QVariant &v)
{
    switch (elementNames().indexOf(name)) {
    case 0: detail.setId(v.toString()); break;
    case 1: detail.setActionId(v.toString()); break;
    case 2: detail.setDetailId(v.toString()); break;
    case 3: detail.setDetailName(v.toString()); break;
    case 4: detail.setIsContext(v.toBool()); break;
    case 5: detail.setDetailData(v.toByteArray()); break;
    default: break;
    }
}

} // namespace

void CDocumentActionDetail::registerOnce()
{
    // A function-local static is initialised once, also when threads race to the first use.
    static const bool registered = [] {
        RecordXml::registerType<CDocumentActionDetail>("CDocumentActionDetail");
        return true;
    }();
    Q_UNUSED(registered)
}

// The other constructors either delegate to this one or copy an existing pointer, so d is set
// before any member uses it.
CDocumentActionDetail::CDocumentActionDetail()
    : d(new CDocumentActionDetailData)
{
    registerOnce();
}

CDocumentActionDetail::CDocumentActionDetail(const CDocumentActionDetail &other)
    : CObjectLight(other)
    , d(other.d)
{
    registerOnce();
}

CDocumentActionDetail::CDocumentActionDetail(const QString &detailId, const QString &detailName)
    : CDocumentActionDetail()
{
    d->detailId = detailId;
    d->detailName = detailName;
}

CDocumentActionDetail::CDocumentActionDetail(const QString &detailId, const QString &detailName, const QString &shardId)
    : CDocumentActionDetail(detailId, detailName)
{
    d->shardId = shardId;
}

// With a null change the detail stays empty, and setDetailData() logs a warning.
CDocumentActionDetail::CDocumentActionDetail(const std::shared_ptr<CAuditLogFieldDataBase> &change)
    : CDocumentActionDetail()
{
    setDetailData(change);
}

// Assignment and destructor are defaulted here and not in the header, because QSharedDataPointer
// needs the complete data class, which the header only forward-declares.
CDocumentActionDetail &CDocumentActionDetail::operator=(const CDocumentActionDetail &other) = default;
CDocumentActionDetail::~CDocumentActionDetail() = default;

QString CDocumentActionDetail::tableName() const
{
    return QStringLiteral("quv_audit_log_details");
}

QStringList CDocumentActionDetail::properties() const
{
    return columnNames();
}

QVariantMap CDocumentActionDetail::toMap() const
{
    // The keys are the XML element names, not the column names that property() takes.
    QVariantMap map{
        {"Id", d->id}, {"ActionId", d->actionId}, {"DetailId", d->detailId},
        {"DetailName", d->detailName}, {"IsContext", d->isContext},
    };
    if (!d->detailData.isEmpty())
        map.insert(QStringLiteral("DetailData"), d->detailData);
    return map;
}

bool CDocumentActionDetail::setProperty(const char *name, const QVariant &value)
{
    // A null name becomes an empty key, which matches no property and ends in the warning and the
    // false result.
    const QLatin1String key(name ? name : "");
    if (key == QLatin1String("id"))
        setId(value.toString());
    else if (key == QLatin1String("action_id"))
        setActionId(value.toString());
    else if (key == QLatin1String("detail_id"))
        setDetailId(value.toString());
    else if (key == QLatin1String("detail_name"))
        setDetailName(value.toString());
    else if (key == QLatin1String("detail_data"))
        setDetailData(value.toByteArray());
    else if (key == QLatin1String("is_context"))
        setIsContext(value.toBool());
    else if (key == QLatin1String(ShardTagProperty))
        setShardId(value.toString());
    else {
        qWarning("CDocumentActionDetail::setProperty(): no property '%s'", name ? name : "");
        return false;
    }
    return true;
}

QVariant CDocumentActionDetail::property(const char *name) const
{
    const QLatin1String key(name ? name : "");
    if (key == QLatin1String("id"))
        return d->id;
    if (key == QLatin1String("action_id"))
        return d->actionId;
    if (key == QLatin1String("detail_id"))
        return d->detailId;
    if (key == QLatin1String("detail_name"))
        return d->detailName;
    if (key == QLatin1String("detail_data"))
        return d->detailData;
    if (key == QLatin1String("is_context"))
        return d->isContext;
    // Only an unknown name yields an invalid QVariant; a known property that was never set gives a
    // valid one holding its default. The shard tag counts as unknown here although setProperty()
    // takes it, so read it with shardId().
    qWarning("CDocumentActionDetail::property(): no property '%s'", name ? name : "");
    return QVariant();
}

QString CDocumentActionDetail::id() const { return d->id; }
// Like every setter, this detaches shared data even if the value stays the same. After b = a the
// two compare equal; after b.setId(a.id()) they no longer do, since operator== compares the data
// pointers.
void CDocumentActionDetail::setId(const QString &id) { d->id = id; }
QString CDocumentActionDetail::actionId() const { return d->actionId; }
void CDocumentActionDetail::setActionId(const QString &actionId) { d->actionId = actionId; }
QString CDocumentActionDetail::detailId() const { return d->detailId; }
void CDocumentActionDetail::setDetailId(const QString &detailId) { d->detailId = detailId; }
QString CDocumentActionDetail::detailName() const { return d->detailName; }
void CDocumentActionDetail::setDetailName(const QString &detailName) { d->detailName = detailName; }
QByteArray CDocumentActionDetail::detailData() const { return d->detailData; }
void CDocumentActionDetail::setDetailData(const QByteArray &data) { d->detailData = data; }
QString CDocumentActionDetail::shardId() const { return d->shardId; }
void CDocumentActionDetail::setShardId(const QString &shardId) { d->shardId = shardId; }
bool CDocumentActionDetail::isContext() const { return d->isContext; }
void CDocumentActionDetail::setIsContext(bool isContext) { d->isContext = isContext; }

void CDocumentActionDetail::setDetailData(const std::shared_ptr<CAuditLogFieldDataBase> &change)
{
    // A null change returns before anything is written, so an earlier detail id and payload
    // survive.
    if (!change) {
        qWarning("CDocumentActionDetail::setDetailData: no change detail");
        return;
    }
    // Only the detail id and the payload are replaced; the row id, action id, name and context
    // flag keep their values.
    d->detailId = change->fieldCaption();
    d->detailData = change->toJson();
}

void CDocumentActionDetail::save(QDomDocument &doc, QDomElement &element, const QVariant &value)
{
    RecordXml::writeDom(doc, element, fields(RecordXml::valueOr<CDocumentActionDetail>(value)));
}

void CDocumentActionDetail::saveStream(QXmlStreamWriter &writer, const QVariant &value)
{
    RecordXml::writeStream(writer, fields(RecordXml::valueOr<CDocumentActionDetail>(value)));
}

QVariant CDocumentActionDetail::load(const QDomElement &element)
{
    // Starts from a fresh detail, so a field whose element is absent keeps its default.
    CDocumentActionDetail detail;
    RecordXml::readDom(element, elementNames(),
                       [&detail](const QString &name, const QVariant &v) { setField(detail, name, v); });
    return QVariant::fromValue(detail);
}

QVariant CDocumentActionDetail::loadStream(QXmlStreamReader &reader)
{
    // setField() takes the record as its first argument and can be passed as it is, whereas load()
    // has to bind its own detail in a lambda.
    return RecordXml::readRecord(reader, elementNames(), setField);
}

QVariant CDocumentActionDetail::loadPlain(PlainXmlReader &reader)
{
    return RecordXml::readRecord(reader, elementNames(), setField);
}
