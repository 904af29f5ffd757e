#include "httpserverthread.h"

#include <QObject>
#include <QThread>

HttpServerThread::HttpServerThread(const QString &name, QObject *owner)
{
    if (name.isEmpty()) {
        m_context = new QObject(owner);
        return;
    }
    m_context = new QObject;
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
    QMetaObject::invokeMethod(context, [context, thread] {
        const QObjectList connections = context->children();
        for (QObject *connection : connections) {
            QObject::disconnect(connection, nullptr, context, nullptr);
            delete connection;
        }
        thread->quit();
    }, Qt::QueuedConnection);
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
    if (isCurrent())
        call();
    else
        QMetaObject::invokeMethod(m_context, call, Qt::QueuedConnection);
}

void HttpServerThread::run(const std::function<void()> &call)
{
    if (isCurrent())
        call();
    else
        QMetaObject::invokeMethod(m_context, call, Qt::BlockingQueuedConnection);
}
