/*
 * Runs a fixed set of threads and spreads process objects over them. The caller picks a thread
 * with getFreeThread and hands the object over with addProcess, which raises that thread's count
 * until the object is destroyed; the next pick compares these counts.
 */
#include "proxyserverthreadpool.h"

#include "proxyserverprocess.h"

ProxyServerThread::ProxyServerThread(QObject *parent)
    : QThread(parent)
    , m_context(new QObject)
{
    m_context->moveToThread(this);
    connect(this, &QThread::finished, m_context, &QObject::deleteLater);
}

// Blocks until the call has run on this thread, so calling it from this same thread would
// deadlock. When the thread is not running, the call is dropped.
void ProxyServerThread::runHere(const std::function<void()> &call)
{
    if (isRunning())
        QMetaObject::invokeMethod(m_context, call, Qt::BlockingQueuedConnection);
}

void ProxyServerThread::addProcess(ProxyServerProcess *process)
{
    m_count.ref();
    // Direct, so the count drops in whichever thread destroys the object, without waiting for an
    // event loop.
    connect(process, &QObject::destroyed, this, [this] { m_count.deref(); }, Qt::DirectConnection);
    process->moveToThread(this);
}

int ProxyServerThread::processCount() const
{
    return m_count.loadRelaxed();
}

ProxyServerThreadPool::ProxyServerThreadPool(int count, QObject *parent)
    : QObject(parent)
{
    for (int i = 0; i < qMax(1, count); ++i) {
        auto *thread = new ProxyServerThread(this);
        thread->setObjectName(QStringLiteral("proxyserver-%1").arg(i));
        thread->start();
        m_threads.append(thread);
    }
}

ProxyServerThreadPool::~ProxyServerThreadPool()
{
    for (ProxyServerThread *thread : qAsConst(m_threads))
        thread->quit();
    for (ProxyServerThread *thread : qAsConst(m_threads))
        thread->wait();
}

ProxyServerThread *ProxyServerThreadPool::getFreeThread()
{
    ProxyServerThread *best = m_threads.first();
    for (ProxyServerThread *thread : qAsConst(m_threads)) {
        if (thread->processCount() < best->processCount())
            best = thread;
    }
    return best;
}

QList<ProxyServerThread *> ProxyServerThreadPool::threads() const
{
    return m_threads;
}
