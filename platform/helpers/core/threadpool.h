#ifndef THREADPOOL_H
#define THREADPOOL_H

#include <QList>
#include <QObject>
#include <QPointer>

#include <functional>

class QThread;
class ThreadCallContext;

// A fixed set of threads, each with its own event loop, that objects are moved to so that they
// run beside each other. The threads end with the pool; objects still living in the thread
// they were added to are deleted there as it ends.
class ThreadPool : public QObject
{
    Q_OBJECT
public:
    explicit ThreadPool(int count, QObject *parent = nullptr);
    ~ThreadPool() override;

    int count() const;
    // Moves the object (which must have no parent) to the next thread in turn; returns that
    // thread, or null when the object cannot be moved.
    QThread *add(QObject *object);
    // Runs the call on the thread of an object added before, behind what that thread was given
    // before, by a hand-over whose order ThreadSanitizer sees (Qt's queue it does not); the
    // call is dropped when the object is gone by then, as a call queued to it would be.
    void post(QObject *object, const std::function<void()> &call);

private:
    QList<QThread *> m_threads;
    // One object living in each thread, to run the pool's own calls there.
    QList<ThreadCallContext *> m_contexts;
    // What was added, with the thread it went to; only that thread looks at the object.
    struct Added
    {
        QPointer<QObject> object;
        QThread *thread;
    };
    QList<Added> m_objects;
    int m_next = 0;
};

#endif
