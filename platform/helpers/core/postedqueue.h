#ifndef POSTEDQUEUE_H
#define POSTEDQUEUE_H

#include <deque>
#include <mutex>
#include <utility>

// Items handed to one thread by others, in their order, where one posted event runs all that
// came while it waited: an event each would cost the receiving thread a wake-up each.
template <typename T>
class PostedQueue
{
public:
    // True when the caller must post the event that runs the queue (none is on its way).
    bool push(T item)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_items.push_back(std::move(item));
        if (m_posted)
            return false;
        m_posted = true;
        return true;
    }

    // At most this many items per event: the receiving thread goes back to its event loop in
    // between (its listeners, its sockets, its timers), however fast the others push.
    static constexpr int Batch = 64;

    // On the receiving thread, from that event: runs up to most items. The items are taken one
    // at a time from the queue itself, and what comes meanwhile posts an event anew: a handler
    // that runs an event loop of its own then goes on with the queue in its order, as it did
    // when every item was an event of its own. True when items are left and no event is on its
    // way for them: the caller posts the event again, which comes after what its thread was
    // given meanwhile.
    template <typename Handle>
    [[nodiscard]] bool run(Handle &&handle, int most = Batch)
    {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_posted = false;
        }
        for (int taken = 0; taken < most; ++taken) {
            T item;
            {
                std::lock_guard<std::mutex> guard(m_lock);
                if (m_items.empty())
                    return false;
                item = std::move(m_items.front());
                m_items.pop_front();
            }
            handle(item);
        }
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_items.empty() || m_posted)
            return false;
        m_posted = true;
        return true;
    }

private:
    std::mutex m_lock;
    std::deque<T> m_items;
    bool m_posted = false;
};

#endif
