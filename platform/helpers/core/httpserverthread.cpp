#include "httpserverthread.h"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QThread>

#include <condition_variable>
#include <mutex>

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void *address);
extern "C" void __tsan_release(void *address);
#endif

namespace {

QEvent::Type callsEventType()
{
    static const QEvent::Type type = QEvent::Type(QEvent::registerEventType());
    return type;
}

} // namespace

// Qt's event queue orders a posted event after what its poster did before, under a lock of Qt's
// own; Qt is not built with ThreadSanitizer, which therefore does not see that order. An event
// of ours carries it over by itself: released by the poster once the event is made, taken by
// the thread that handles it. The calls of a context need none of it: their queue has a
// standard lock.
void ThreadCallContext::releaseTo([[maybe_unused]] const void *address)
{
#if defined(__SANITIZE_THREAD__)
    __tsan_release(const_cast<void *>(address));
#endif
}

void ThreadCallContext::acquireFrom([[maybe_unused]] const void *address)
{
#if defined(__SANITIZE_THREAD__)
    __tsan_acquire(const_cast<void *>(address));
#endif
}

void ThreadCallContext::customEvent(QEvent *event)
{
    // Taken over before anything of the event is read, its kind too; an event of someone
    // else's that was never released here costs nothing.
    acquireFrom(event);
    if (event->type() != callsEventType()) {
        QObject::customEvent(event);
        return;
    }
    if (m_calls.run([](const std::function<void()> &call) { call(); }))
        QCoreApplication::postEvent(this, new QEvent(callsEventType()));
}

void ThreadCallContext::post(const std::function<void()> &call)
{
    if (QThread::currentThread() == thread()) {
        call();
        return;
    }
    if (m_calls.push(call))
        QCoreApplication::postEvent(this, new QEvent(callsEventType()));
}

void ThreadCallContext::run(const std::function<void()> &call)
{
    if (QThread::currentThread() == thread()) {
        call();
        return;
    }
    std::mutex lock;
    std::condition_variable doneChanged;
    bool done = false;
    post([&] {
        call();
        std::lock_guard<std::mutex> guard(lock);
        done = true;
        doneChanged.notify_one();
    });
    std::unique_lock<std::mutex> guard(lock);
    doneChanged.wait(guard, [&done] { return done; });
}

HttpServerThread::HttpServerThread(const QString &name, QObject *owner)
{
    if (name.isEmpty()) {
        m_context = new ThreadCallContext(owner);
        return;
    }
    m_context = new ThreadCallContext;
    m_thread = new QThread;
    m_thread->setObjectName(name);
    m_context->moveToThread(m_thread);
    m_thread->start();
}

HttpServerThread::~HttpServerThread()
{
    if (!m_thread) {
        delete m_context;
        return;
    }
    QObject *context = m_context;
    QThread *thread = m_thread;
    // The connections end where they live; the thread's last deferred deletions run as it ends.
    run([context] {
        const QObjectList connections = context->children();
        for (QObject *connection : connections) {
            QObject::disconnect(connection, nullptr, context, nullptr);
            delete connection;
        }
    });
    thread->quit();
    thread->wait();
    delete thread;
    delete context;
}

bool HttpServerThread::isCurrent() const
{
    // A context without a thread of its own follows its owner, so its thread is asked each time.
    return QThread::currentThread() == (m_thread ? m_thread : m_context->thread());
}

void HttpServerThread::post(const std::function<void()> &call)
{
    m_context->post(call);
}

void HttpServerThread::run(const std::function<void()> &call)
{
    m_context->run(call);
}
