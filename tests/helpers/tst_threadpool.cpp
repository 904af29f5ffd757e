#include "threadpool.h"

#include <QAtomicInt>
#include <QMutex>
#include <QSet>
#include <QThread>
#include <QtTest>

namespace {

// Records the thread it is deleted on.
class Tracked : public QObject
{
public:
    Tracked(QAtomicInt *deleted, QMutex *lock, QSet<QThread *> *threads)
        : m_deleted(deleted)
        , m_lock(lock)
        , m_threads(threads)
    {
    }
    ~Tracked() override
    {
        m_deleted->ref();
        QMutexLocker locker(m_lock);
        m_threads->insert(QThread::currentThread());
    }

private:
    QAtomicInt *m_deleted;
    QMutex *m_lock;
    QSet<QThread *> *m_threads;
};

} // namespace

class tst_ThreadPool : public QObject
{
    Q_OBJECT
private slots:
    // What still lives in the pool's threads goes with the pool, each object on its own thread.
    void objectsEndWithThePool()
    {
        QAtomicInt deleted;
        QMutex lock;
        QSet<QThread *> threads;
        QSet<QThread *> poolThreads;
        {
            ThreadPool pool(3);
            for (int i = 0; i < 6; ++i)
                poolThreads.insert(pool.add(new Tracked(&deleted, &lock, &threads)));
            QCOMPARE(poolThreads.size(), 3);
        }
        QCOMPARE(deleted.loadRelaxed(), 6);
        QCOMPARE(threads, poolThreads);
    }

    // Objects that delete themselves on their thread while the pool ends: the pool must not
    // reach for one from its own thread that its thread has just deleted.
    void objectsDeletingThemselvesAsThePoolEnds()
    {
        for (int round = 0; round < 300; ++round) {
            QAtomicInt deleted;
            QMutex lock;
            QSet<QThread *> threads;
            {
                ThreadPool pool(4);
                for (int i = 0; i < 40; ++i) {
                    auto *object = new Tracked(&deleted, &lock, &threads);
                    pool.add(object);
                    if (i % 2)
                        QMetaObject::invokeMethod(object, [object] { delete object; }, Qt::QueuedConnection);
                }
            }
            QCOMPARE(deleted.loadRelaxed(), 40);
        }
    }
};

QTEST_MAIN(tst_ThreadPool)
#include "tst_threadpool.moc"
