#ifndef HTTPSERVERTHREAD_H
#define HTTPSERVERTHREAD_H

#include "postedqueue.h"

#include <QObject>
#include <QString>

#include <functional>

class QThread;

// An object living on some thread, through which other threads hand calls to that thread in
// a queue of our own and wait for them on a condition of ours, so that ThreadSanitizer sees the
// order that Qt's uninstrumented event queue gives.
class ThreadCallContext : public QObject
{
public:
    using QObject::QObject;
    // Runs the call on the object's thread: at once when already there, else queued behind
    // what the thread was given before.
    void post(const std::function<void()> &call);
    // Runs the call on the object's thread and waits for it.
    void run(const std::function<void()> &call);
    // For events of our own posted through Qt's queue: the poster releases the event once it is
    // filled, the thread that handles it acquires it before reading it.
    static void releaseTo(const void *address);
    static void acquireFrom(const void *address);

protected:
    void customEvent(QEvent *event) override;

private:
    // Calls handed over and not yet run, in their order.
    PostedQueue<std::function<void()>> m_calls;
};

// One event-loop thread serving connections of an HttpServer. The connections handed to it
// live there as children of its context object, and only that thread touches them. Made
// without a name it has no thread of its own and stands for the thread that made it, so a
// server of one thread works as it always did (its context then is a child of the owner and
// follows it to whatever thread the owner moves to).
class HttpServerThread
{
public:
    HttpServerThread(const QString &name, QObject *owner);
    // Deletes the connections on their thread, then ends and joins it. Called on the thread
    // that made it, never on its own.
    ~HttpServerThread();
    HttpServerThread(const HttpServerThread &) = delete;
    HttpServerThread &operator=(const HttpServerThread &) = delete;

    QObject *context() const { return m_context; }
    bool isCurrent() const;
    // Runs the call on this thread: at once when already there, else queued behind what the
    // thread was given before.
    void post(const std::function<void()> &call);
    // Runs the call on this thread and waits for it. Only a thread that this one never waits
    // for may wait here (the server's own thread does; event-loop threads do not).
    void run(const std::function<void()> &call);

private:
    QThread *m_thread = nullptr;
    ThreadCallContext *m_context = nullptr;
};

#endif
