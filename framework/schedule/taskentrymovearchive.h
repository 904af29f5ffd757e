#ifndef QUV_TASKENTRYMOVEARCHIVE_H
#define QUV_TASKENTRYMOVEARCHIVE_H

#include "ccriteria.h"
#include "taskentry.h"

// Moves the documents that match the created and modified criteria from one archive to another.
// Its payload is a JSON object with the archive ids and both criteria.
class TaskEntryMoveArchive : public TaskEntry
{
public:
    TaskEntryMoveArchive();

    QString sourceArchId() const { return m_sourceArchId; }
    void setSourceArchId(const QString &id) { m_sourceArchId = id; }
    QString destArchId() const { return m_destArchId; }
    void setDestArchId(const QString &id) { m_destArchId = id; }
    const CCriteria &createdCriteria() const { return m_createdCriteria; }
    void setCreatedCriteria(const CCriteria &criteria) { m_createdCriteria = criteria; }
    const CCriteria &modifiedCriteria() const { return m_modifiedCriteria; }
    void setModifiedCriteria(const CCriteria &criteria) { m_modifiedCriteria = criteria; }

    QByteArray data() const override;
    QString description() const override;
    // Bytes that are not a JSON object leave the task as it was.
    void setData(const QByteArray &data) override;

private:
    QString m_sourceArchId;
    QString m_destArchId;
    CCriteria m_createdCriteria;
    CCriteria m_modifiedCriteria;
};

#endif
