/*
 * Runs a repeating probe of local HTTP ports, one port at a time. addPort starts a single-shot
 * timer, whose timeout enters startCheck; nextCheck then hands checkPort to the global thread
 * pool, and the future watcher brings the result back to handleFinished, which moves on to the
 * next port. Past the last port the timer is started again, while a failed probe emits failed and
 * starts nothing.
 */
#include "exchangetester.h"

#include "httpclient.h"

#include <QDateTime>
#include <QTimer>
#include <QUrl>
#include <QtConcurrent>
#include <QtDebug>

bool checkPort(int port)
{
    QUrl url;
    url.setScheme(QStringLiteral("http"));
    url.setHost(QStringLiteral("127.0.0.1"));
    url.setPort(port);
    url.setPath(QStringLiteral("/"));
    QHttpRequestHeader header(QStringLiteral("GET"), url.path(QUrl::FullyDecoded), 1, 1);
    header.setValue(QStringLiteral("Host"), url.host());
    header.setValue(QStringLiteral("RequestId"),
                    QStringLiteral("Test_") + QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-ddThh:mm:ss.zzz")));
    HttpClient client;
    client.setHost(url);
    client.setUseNativeApi(false);
    const bool answered = client.request(header, static_cast<QIODevice *>(nullptr), nullptr);
    const bool ok = answered && client.lastResponse().statusCode() == 200;
    qDebug().noquote() << "::checkPort: " + QString::number(port) + ", ok=" + (ok ? "true" : "false");
    if (!ok)
        qWarning().noquote() << "::checkPort: failed for port=" + QString::number(port);
    return ok;
}

ExchangeTester::ExchangeTester(QObject *parent)
    : QObject(parent)
    , m_timer(new QTimer(this))
    , m_watcher(new QFutureWatcher<bool>)
{
    m_timer->setInterval(DefaultInterval);
    m_timer->setSingleShot(true);
    connect(m_timer, &QTimer::timeout, this, &ExchangeTester::startCheck);
    connect(m_watcher, &QFutureWatcher<bool>::finished, this, &ExchangeTester::handleFinished);
}

ExchangeTester::~ExchangeTester()
{
    // A probe that still runs reports to nobody.
    m_watcher->disconnect(this);
    // A QtConcurrent::run task cannot be cancelled, so destruction blocks until the running probe
    // returns; the watcher has no parent and is deleted by hand.
    m_watcher->waitForFinished();
    delete m_watcher;
    delete m_portIterator;
}

void ExchangeTester::setInterval(int msecs)
{
    m_timer->setInterval(msecs);
}

int ExchangeTester::interval() const
{
    return m_timer->interval();
}

bool ExchangeTester::isWaiting() const
{
    return m_timer->isActive();
}

void ExchangeTester::addPort(int port)
{
    m_ports.append(port);
    delete m_portIterator;
    // The cycle walks a copy of the list with its position before the first entry, and starting an
    // active timer begins the wait anew.
    m_portIterator = new Iteration{m_ports, -1};
    m_timer->start();
}

void ExchangeTester::startCheck()
{
    QStringList ports;
    for (int port : qAsConst(m_ports))
        ports << QString::number(port);
    qDebug().noquote() << "ExchangeTester::startCheck: (" + ports.join(QStringLiteral(", ")) + ")";
    if (!m_portIterator)
        return;
    m_portIterator->position = -1;
    nextCheck();
}

void ExchangeTester::nextCheck()
{
    // With two ports the position goes from -1 to 0 to 1; then 2 < 2 fails and the timer starts,
    // so the interval counts from the end of a cycle.
    if (m_portIterator && m_portIterator->position + 1 < m_portIterator->ports.size()) {
        const int port = m_portIterator->ports.at(++m_portIterator->position);
        m_checked.append(port);
        m_watcher->setFuture(QtConcurrent::run(QThreadPool::globalInstance(), checkPort, port));
        return;
    }
    m_timer->start();
}

void ExchangeTester::handleFinished()
{
    const bool ok = m_watcher->future().result();
    qDebug().noquote() << "ExchangeTester::handleFinished: ok=" + QString(ok ? "true" : "false");
    if (ok)
        nextCheck();
    else
        emit failed();
}
