/*
 * Joins an entry's parameters with the job's; a null entry adds nothing.
 */
#include "schedulejob.h"

Parameters ScheduleJob::parameters(const QSharedPointer<ScheduleEntry> &entry) const
{
    Parameters result;
    if (entry)
        result = entry->parameters();
    result += m_parameters;
    return result;
}
