#ifndef HTTPSERVERTHREAD_H
#define HTTPSERVERTHREAD_H

#include <QString>

#include <functional>

class QObject;
class QThread;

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
    QObject *m_context = nullptr;
};

#endif
