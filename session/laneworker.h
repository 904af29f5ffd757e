#ifndef QUV_LANEWORKER_H
#define QUV_LANEWORKER_H

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include <pthread.h>

// Work run in the order it was given, on a thread of its own. A thread of its own rather than a
// pool's: a pool lets a thread that waits for a queued task run it itself, which would use a
// connection from two threads at once. What was given is done before it ends. The thread
// carries the given name (up to 15 characters), so that a profile or /proc tells the backup's
// and the copy's threads apart.
class LaneWorker
{
public:
    explicit LaneWorker(const char *name)
        : m_thread([this, name] {
            pthread_setname_np(pthread_self(), name);
            serve();
        })
    {
    }
    ~LaneWorker()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
        }
        m_wake.notify_one();
        m_thread.join();
    }
    LaneWorker(const LaneWorker &) = delete;
    LaneWorker &operator=(const LaneWorker &) = delete;

    void post(std::function<void()> work)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_work.push_back(std::move(work));
        }
        m_wake.notify_one();
    }

    // The work's result, for the caller to wait on.
    template<typename Result>
    std::future<Result> run(std::function<Result()> work)
    {
        auto task = std::make_shared<std::packaged_task<Result()>>(std::move(work));
        std::future<Result> result = task->get_future();
        post([task] { (*task)(); });
        return result;
    }

private:
    void serve()
    {
        for (;;) {
            std::function<void()> next;
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                m_wake.wait(lock, [this] { return m_stop || !m_work.empty(); });
                if (m_work.empty())
                    return;
                next = std::move(m_work.front());
                m_work.pop_front();
            }
            next();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    // Bounded by the callers: a reading gives a lane at most the pages of its window.
    std::deque<std::function<void()>> m_work;
    bool m_stop = false;
    std::thread m_thread;
};

#endif
