#ifndef QUV_CONTENTID_H
#define QUV_CONTENTID_H

#include <QDebug>
#include <QList>
#include <QString>
#include <QStringList>

// One document on one shard: the document id and the id of the shard that holds it.
class ContentId
{
public:
    ContentId() = default;
    ContentId(const QString &docId, const QString &shardId)
        : m_docId(docId), m_shardId(shardId)
    {
    }

    QString docId() const { return m_docId; }
    QString shardId() const { return m_shardId; }

    bool operator==(const ContentId &other) const
    {
        return m_docId == other.m_docId && m_shardId == other.m_shardId;
    }

private:
    QString m_docId;
    QString m_shardId;
};

// The document ids of the list, in list order.
QStringList docIds(const QList<ContentId> &ids);

QDebug operator<<(QDebug debug, const ContentId &id);

#endif
