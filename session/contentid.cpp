/*
 * Extracts document ids, repeating one that is listed on two shards, and prints both ids for
 * debugging.
 */
#include "contentid.h"

QStringList docIds(const QList<ContentId> &ids)
{
    QStringList list;
    list.reserve(ids.size());
    for (const ContentId &id : ids)
        list << id.docId();
    return list;
}

QDebug operator<<(QDebug debug, const ContentId &id)
{
    debug << "ContentId(" << id.docId() << ", " << id.shardId() << ")";
    return debug;
}
