#include "proxyserverthreadpool.h"

#include "httpserverthread.h"
#include "proxyserverprocess.h"

#include <QPointer>

ProxyServerThread::ProxyServerThread(QObject *parent)
    : QThread(parent)
    , m_context(new ThreadCallContext)
{
    m_context->moveToThread(this);
}

ProxyServerThread::~ProxyServerThread()
{
    // Deleted here, after the thread ended, rather than by the thread as it ends: what the
    // thread does last is not seen by ThreadSanitizer as ordered before the wait returns.
    delete m_context;
}

void ProxyServerThread::runHere(const std::function<void()> &call)
{
    if (isRunning())
        m_context->run(call);
}

void ProxyServerThread::postTo(ProxyServerProcess *process, const std::function<void(ProxyServerProcess *)> &call)
{
    // Only the worker's own thread deletes it, so whether it still exists is asked there.
    QPointer<ProxyServerProcess> guarded(process);
    static_cast<ProxyServerThread *>(process->thread())->m_context->post([guarded, call] {
        if (guarded)
            call(guarded.data());
    });
}

void ProxyServerThread::addProcess(ProxyServerProcess *process)
{
    m_count.ref();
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
