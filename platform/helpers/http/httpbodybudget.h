#ifndef HTTPBODYBUDGET_H
#define HTTPBODYBUDGET_H

#include <QAtomicInteger>
#include <QtGlobal>

// The bytes of request bodies that all connections of a server hold together before a handler
// has them. A connection reserves as its body arrives and gives the bytes back when the body is
// handed on or dropped; a reservation that would pass the limit is refused, and the request with
// it. One counter shared by connections that may live on different threads.
class HttpBodyBudget
{
public:
    explicit HttpBodyBudget(qint64 limit)
        : m_limit(limit)
    {
    }

    // A limit of 0 or less holds no bound.
    bool tryReserve(qint64 bytes)
    {
        const qint64 before = m_held.fetchAndAddOrdered(bytes);
        if (m_limit > 0 && before + bytes > m_limit) {
            m_held.fetchAndSubOrdered(bytes);
            return false;
        }
        return true;
    }
    void release(qint64 bytes) { m_held.fetchAndSubOrdered(bytes); }
    // Whether that many more bytes would fit now (a promise of nothing: others reserve too).
    bool wouldFit(qint64 bytes) const { return m_limit <= 0 || m_held.loadAcquire() + bytes <= m_limit; }
    qint64 held() const { return m_held.loadAcquire(); }
    qint64 limit() const { return m_limit; }

private:
    const qint64 m_limit;
    QAtomicInteger<qint64> m_held{0};
    Q_DISABLE_COPY(HttpBodyBudget)
};

#endif
