#ifndef QUV_SQLFUTURE_P_H
#define QUV_SQLFUTURE_P_H

#include "sqlquerydata.h"

#include <condition_variable>
#include <mutex>

// The standard library's lock and condition rather than Qt's: a thread sanitizer sees the order
// they give between the SQL thread that fills the data and the thread that waits for it, while
// Qt's wait happens inside a library it does not see into.
class SqlFutureState
{
public:
    void finish()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            done = true;
        }
        cond.notify_all();
    }

    std::mutex mutex;
    std::condition_variable cond;
    bool done = false;
    SqlQueryData data;
};

#endif
