#ifndef PROXYSERVERTHREADPOOL_H
#define PROXYSERVERTHREADPOOL_H

#include <QAtomicInt>
#include <QList>
#include <QObject>
#include <QThread>

#include <functional>

class ProxyServerProcess;
class ThreadCallContext;

// One thread of a pool's worker objects, with its own event loop.
class ProxyServerThread : public QThread
{
    Q_OBJECT
public:
    explicit ProxyServerThread(QObject *parent = nullptr);
    // Called once the thread has ended (the pool waits for it first).
    ~ProxyServerThread() override;
    // Moves the worker object (which has no parent) to this thread; the count falls again
    // when the object is destroyed.
    void addProcess(ProxyServerProcess *process);
    int processCount() const;
    // Runs the call on this thread and waits for it: the only safe place to look at, or
    // delete, the worker objects that this thread deletes on its own.
    void runHere(const std::function<void()> &call);
    // Runs the call on this thread with the worker object, unless the object is gone by then;
    // queued behind what the thread was given before.
    static void postTo(ProxyServerProcess *process, const std::function<void(ProxyServerProcess *)> &call);

private:
    QAtomicInt m_count;
    ThreadCallContext *m_context = nullptr;
};

// The threads a pool spreads its worker objects over. Ending the pool ends its threads.
class ProxyServerThreadPool : public QObject
{
    Q_OBJECT
public:
    explicit ProxyServerThreadPool(int count, QObject *parent = nullptr);
    ~ProxyServerThreadPool() override;

    // The thread with the fewest worker objects.
    ProxyServerThread *getFreeThread();
    QList<ProxyServerThread *> threads() const;

private:
    QList<ProxyServerThread *> m_threads;
};

#endif
