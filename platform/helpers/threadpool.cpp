/*
 * Spreads parentless objects over a fixed set of threads in turn, and on destruction deletes the
 * objects still alive and ends the threads.
 */
#include "threadpool.h"

#include <QDebug>
#include <QThread>

ThreadPool::ThreadPool(int count, QObject *parent)
    : QObject(parent)
{
    // At least one thread is made, even for a count of 0, because add() divides by their number.
    for (int i = 0; i < qMax(1, count); ++i) {
        auto *thread = new QThread;
        thread->setObjectName(QStringLiteral("ThreadPool-%1").arg(i));
        thread->start();
        m_threads.append(thread);
    }
}

ThreadPool::~ThreadPool()
{
    // Deferred deletions are carried out as each thread ends.
    for (const QPointer<QObject> &object : qAsConst(m_objects)) {
        if (object)
            object->deleteLater();
    }
    // All are told to quit before the first wait, so they wind down side by side.
    for (QThread *thread : qAsConst(m_threads))
        thread->quit();
    for (QThread *thread : qAsConst(m_threads)) {
        thread->wait();
        delete thread;
    }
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
    // Clears out the entries of objects deleted since, which QPointer has set to null.
    m_objects.removeAll(QPointer<QObject>());
    m_objects.append(object);
    return thread;
}
