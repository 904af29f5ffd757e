/*
 * Ends a worker's event loop once, on whichever comes first: the serve count, the idle time, or
 * the pool's word or loss. A subclass calls served() after each answer, which counts it and then
 * either quits or restarts the idle countdown. All these ends meet in quit(), which acts the first
 * time and ignores later calls.
 */
#include "scriptserverbase.h"

#include "proxyclientbase.h"

#include <QCoreApplication>
#include <QtDebug>

namespace {

const int kFlushWait = 30000;

} // namespace

ScriptServerBase::ScriptServerBase(QObject *parent)
    : QObject(parent)
{
    m_idleTimer.setSingleShot(true);
    connect(&m_idleTimer, &QTimer::timeout, this, [this] { quit("idle time over"); });
}

void ScriptServerBase::setQuitAfterIdleTime(int msecs)
{
    // Stopped first, because setInterval() on a running timer would restart it; the new time
    // counts from the next startIdleTimer(). A negative time becomes 0, which means no idle limit.
    m_idleTimer.stop();
    m_idleTimer.setInterval(qMax(0, msecs));
}

void ScriptServerBase::watchPool(ProxyClientBase *client)
{
    if (m_pool)
        disconnect(m_pool, nullptr, this, nullptr);
    m_pool = client;
    connect(client, &ProxyClientBase::messageReceived, this, [this](const QVariantMap &header, const QByteArray &) {
        if (header.value(QStringLiteral("Action")).toString() == QLatin1String("Quit"))
            quit("the pool said Quit");
    });
    // A worker whose pool is gone would wait for requests that never come.
    connect(client, &ProxyClientBase::disconnected, this, [this] { quit("the pool went away"); });
}

void ScriptServerBase::startIdleTimer()
{
    if (m_idleTimer.interval() > 0 && !m_quitting)
        m_idleTimer.start();
}

void ScriptServerBase::served()
{
    ++m_served;
    emit requestServed(m_served);
    if (m_maxServeCount > 0 && m_served >= m_maxServeCount) {
        quit("maximum serve count reached");
        return;
    }
    startIdleTimer();
}

void ScriptServerBase::quit(const char *why)
{
    if (m_quitting)
        return;
    // Set before the flush, so that a disconnect signalled during the wait cannot quit a second
    // time.
    m_quitting = true;
    m_idleTimer.stop();
    qDebug().noquote() << QStringLiteral("%1: quit, %2, served %3")
                              .arg(QLatin1String(metaObject()->className()), QLatin1String(why))
                              .arg(m_served);
    // The last answer must leave before the loop ends and the process with it.
    if (m_pool)
        m_pool->waitForBytesWritten(kFlushWait);
    QCoreApplication::exit(0);
}
