/*
 * Takes over a deferred call's arguments and, on destruction, destroys each through its type id
 * before freeing the arrays, skipping zero types and null pointers.
 */
#include "sessiontask.h"

#include <QMetaType>

#include <cstdlib>

SessionTask::SessionTask(int first, int second, int count, int *types, void **args)
    : m_iFirst(first)
    , m_iSecond(second)
    , m_iCount(count)
    , m_pTypes(types)
    , m_pArgs(args)
{
}

SessionTask::~SessionTask()
{
    if (m_pTypes && m_pArgs) {
        for (int i = 0; i < m_iCount; ++i) {
            if (m_pTypes[i] && m_pArgs[i])
                QMetaType::destroy(m_pTypes[i], m_pArgs[i]);
        }
    }
    free(m_pTypes);
    free(m_pArgs);
}
