/*
 * Lets callers wait for queued work and read its result through a state that copies of the handle
 * share.
 */
#include "sqlfuture.h"

#include "sqlfuture_p.h"

SqlFuture::SqlFuture() = default;

SqlFuture::SqlFuture(const QSharedPointer<SqlFutureState> &state)
    : m_state(state)
{
}

bool SqlFuture::isValid() const
{
    return !m_state.isNull();
}

bool SqlFuture::isFinished() const
{
    if (!m_state)
        return true;
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_state->done;
}

bool SqlFuture::wait() const
{
    if (!m_state)
        return false;
    {
        std::unique_lock<std::mutex> lock(m_state->mutex);
        // The condition covers spurious wake-ups and work that finished before the wait began.
        m_state->cond.wait(lock, [this] { return m_state->done; });
    }
    return m_state->data.isOk();
}

SqlQueryData &SqlFuture::data() const
{
    static thread_local SqlQueryData empty;
    if (!m_state) {
        // Cleared each time, so changes made through an earlier reference do not show.
        empty = SqlQueryData();
        return empty;
    }
    return m_state->data;
}
