/*
 * Saves the parameters of an archive move as JSON and restores them. data() nests each criteria
 * map beside the two archive ids, and setData() looks up the same four keys, so a key must be
 * renamed in both or its value is lost on reading.
 */
#include "taskentrymovearchive.h"

#include "json.h"

TaskEntryMoveArchive::TaskEntryMoveArchive()
    : TaskEntry(MoveArchive)
{
}

QByteArray TaskEntryMoveArchive::data() const
{
    QVariantMap created;
    m_createdCriteria.serialize(created);
    QVariantMap modified;
    m_modifiedCriteria.serialize(modified);
    QVariantMap payload;
    payload.insert(QStringLiteral("SourceArchId"), m_sourceArchId);
    payload.insert(QStringLiteral("DestArchId"), m_destArchId);
    payload.insert(QStringLiteral("createdCriteria"), created);
    payload.insert(QStringLiteral("modifiedCriteria"), modified);
    return JSon::write(payload).toUtf8();
}

QString TaskEntryMoveArchive::description() const
{
    return QStringLiteral("from ") + m_sourceArchId + QStringLiteral(" to ") + m_destArchId;
}

void TaskEntryMoveArchive::setData(const QByteArray &data)
{
    const QVariant parsed = JSon::read(data);
    if (parsed.type() != QVariant::Map)
        return;
    const QVariantMap payload = parsed.toMap();
    // From here on the old ids are replaced: a missing key gives an invalid variant and thus an
    // empty id.
    m_sourceArchId = payload.value(QStringLiteral("SourceArchId")).toString();
    m_destArchId = payload.value(QStringLiteral("DestArchId")).toString();
    const QVariant created = payload.value(QStringLiteral("createdCriteria"));
    const QVariant modified = payload.value(QStringLiteral("modifiedCriteria"));
    // A criterion that is absent or not an object is passed on as an empty map, so deserialize()
    // runs for both in either case.
    m_createdCriteria.deserialize(created.type() == QVariant::Map ? created.toMap() : QVariantMap());
    m_modifiedCriteria.deserialize(modified.type() == QVariant::Map ? modified.toMap() : QVariantMap());
}
