#include "threadpool.h"

#include "httpserverthread.h"

#include <QDebug>
#include <QThread>

#include <algorithm>

ThreadPool::ThreadPool(int count, QObject *parent)
    : QObject(parent)
{
    for (int i = 0; i < qMax(1, count); ++i) {
        auto *thread = new QThread;
        thread->setObjectName(QStringLiteral("ThreadPool-%1").arg(i));
        thread->start();
        m_threads.append(thread);
        auto *context = new ThreadCallContext;
        context->moveToThread(thread);
        m_contexts.append(context);
    }
}

ThreadPool::~ThreadPool()
{
    // An object on a pool thread may delete itself there at any moment, so only that thread
    // may look at it: a pointer checked here, or on another pool thread, could be gone before
    // it is used. Each thread deletes what was added to it and still lives there, then ends;
    // nothing adds objects any more.
    // The hand-over waits on a condition of ours, so that ThreadSanitizer sees the deletions
    // ordered before the thread ends; the other threads keep running meanwhile.
    for (int i = 0; i < m_threads.size(); ++i) {
        QThread *thread = m_threads.at(i);
        m_contexts.at(i)->run([this, thread] {
            for (const Added &added : qAsConst(m_objects)) {
                if (added.thread == thread && added.object && added.object->thread() == thread)
                    delete added.object.data();
            }
        });
        thread->quit();
    }
    for (QThread *thread : qAsConst(m_threads)) {
        thread->wait();
        delete thread;
    }
    qDeleteAll(m_contexts);
}

int ThreadPool::count() const
{
    return m_threads.size();
}

QThread *ThreadPool::add(QObject *object)
{
    if (!object || object->parent()) {
        qWarning() << "ThreadPool::add: an object with a parent cannot be moved" << object;
        return nullptr;
    }
    QThread *thread = m_threads.at(m_next);
    m_next = (m_next + 1) % m_threads.size();
    object->moveToThread(thread);
    m_objects.erase(std::remove_if(m_objects.begin(), m_objects.end(), [](const Added &a) { return a.object.isNull(); }),
                    m_objects.end());
    m_objects.append({object, thread});
    return thread;
}

void ThreadPool::post(QObject *object, const std::function<void()> &call)
{
    const int i = object ? m_threads.indexOf(object->thread()) : -1;
    if (i < 0) {
        qWarning() << "ThreadPool::post: the object does not live on a thread of the pool" << object;
        return;
    }
    // Only the object's own thread deletes it, so the check there holds until the call ends.
    const QPointer<QObject> alive(object);
    m_contexts.at(i)->post([alive, call] {
        if (alive)
            call();
    });
}
