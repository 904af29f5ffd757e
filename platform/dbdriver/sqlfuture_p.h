#ifndef QUV_SQLFUTURE_P_H
#define QUV_SQLFUTURE_P_H

#include "sqlquerydata.h"

#include <QMutex>
#include <QWaitCondition>

class SqlFutureState
{
public:
    void finish()
    {
        QMutexLocker lock(&mutex);
        done = true;
        cond.wakeAll();
    }

    QMutex mutex;
    QWaitCondition cond;
    bool done = false;
    SqlQueryData data;
};

#endif
