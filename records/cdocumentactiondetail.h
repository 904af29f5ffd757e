#ifndef CDOCUMENTACTIONDETAIL_H
#define CDOCUMENTACTIONDETAIL_H

#include "cobjectlight.h"

#include <QSharedDataPointer>
#include <memory>

class QDomDocument;
class QDomElement;
class PlainXmlReader;
class QXmlStreamReader;
class QXmlStreamWriter;
class CAuditLogFieldDataBase;
class CDocumentActionDetailData;

// One detail of a document audit action: a row of quv_audit_log_details, linked to its action.
class CDocumentActionDetail : public CObjectLight
{
public:
    CDocumentActionDetail();
    CDocumentActionDetail(const CDocumentActionDetail &other);
    CDocumentActionDetail(const QString &detailId, const QString &detailName);
    CDocumentActionDetail(const QString &detailId, const QString &detailName, const QString &shardId);
    explicit CDocumentActionDetail(const std::shared_ptr<CAuditLogFieldDataBase> &change);
    CDocumentActionDetail &operator=(const CDocumentActionDetail &other);
    ~CDocumentActionDetail() override;

    QString tableName() const override;
    QStringList properties() const override;
    QVariantMap toMap() const override;
    bool setProperty(const char *name, const QVariant &value) override;
    QVariant property(const char *name) const override;

    QString id() const;
    void setId(const QString &id);
    QString actionId() const;
    void setActionId(const QString &actionId);
    QString detailId() const;
    void setDetailId(const QString &detailId);
    QString detailName() const;
    void setDetailName(const QString &detailName);
    QByteArray detailData() const;
    void setDetailData(const QByteArray &data);
    // The change detail's caption becomes the detail id, its map the JSON detail data.
    void setDetailData(const std::shared_ptr<CAuditLogFieldDataBase> &change);
    QString shardId() const;
    void setShardId(const QString &shardId);
    bool isContext() const;
    void setIsContext(bool isContext);

    bool operator==(const CDocumentActionDetail &other) const { return d == other.d; }
    bool operator!=(const CDocumentActionDetail &other) const { return d != other.d; }

    // The property under which the shard layer tags every record it reads with the id of the
    // shard it came from; actions and details take it as their shard id.
    static constexpr const char *ShardTagProperty = "shard_id__";

    static void save(QDomDocument &doc, QDomElement &element, const QVariant &value);
    static QVariant load(const QDomElement &element);
    static void saveStream(QXmlStreamWriter &writer, const QVariant &value);
    static QVariant loadStream(QXmlStreamReader &reader);
    static QVariant loadPlain(PlainXmlReader &reader);

private:
    static void registerOnce();

    QSharedDataPointer<CDocumentActionDetailData> d;
};

Q_DECLARE_METATYPE(CDocumentActionDetail)

#endif
