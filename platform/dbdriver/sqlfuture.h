#ifndef QUV_SQLFUTURE_H
#define QUV_SQLFUTURE_H

#include "sqlquerydata.h"

#include <QSharedPointer>

class SqlFutureState;

// Handle on one piece of work queued on an SQL thread. Copies share the same work. The query
// data may be read only after wait (or once isFinished is true); until then the worker thread
// writes it.
class SqlFuture
{
public:
    SqlFuture();
    explicit SqlFuture(const QSharedPointer<SqlFutureState> &state);

    bool isValid() const;
    bool isFinished() const;
    // Blocks until the work has finished; true when it succeeded. An invalid future is false.
    bool wait() const;
    SqlQueryData &data() const;

private:
    QSharedPointer<SqlFutureState> m_state;
};

#endif
