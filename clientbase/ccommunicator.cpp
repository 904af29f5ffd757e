/*
 * Works through exchange plug-ins one at a time. sendReceiveBegin collects them, nextTask starts
 * one, its taskFinished signal leads back to nextTask, and endRun emits sentReceived when none is
 * left or the run was stopped. Each deferred step carries the number of its run and is ignored
 * once another run is current.
 */
#include "ccommunicator.h"

#include "scriptexchangepluginlist.h"

#include <QTimer>
#include <QtDebug>

CCommunicator::CCommunicator(QObject *parent) : QObject(parent) {}

CCommunicator::~CCommunicator() = default;

bool CCommunicator::isStopped() const { return m_stopped; }
bool CCommunicator::parallelizedTasks() const { return m_parallel; }

void CCommunicator::stop()
{
    qDebug() << "CCommunicator::stop";
    m_stopped = true;
    // With no run in progress only the flag is set, and the next sendReceiveBegin clears it again.
    if (!m_running)
        return;
    if (ScriptExchangePlugin *plugin = m_current.data()) {
        // Cut off before stopTask, so that a taskFinished emitted while stopping does not lead to
        // the next task.
        disconnect(plugin, &ScriptExchangePlugin::taskFinished, this, &CCommunicator::taskFinished);
        m_current = nullptr;
        plugin->stopTask();
    }
    const int run = m_run;
    QTimer::singleShot(0, this, [this, run] { endRun(run); });
}

void CCommunicator::setParallelizedTasks(bool parallel)
{
    qDebug() << "CCommunicator::setParallelizedTasks:" << parallel;
    m_parallel = parallel;
}

void CCommunicator::fault(const QString &text, const QString &task)
{
    qDebug().noquote() << "CCommunicator::fault: task=" + task;
    m_fault = text;
    emit signalSoapFault(text, task);
}

void CCommunicator::sendReceiveBegin(const QList<ScriptExchangePluginList *> &lists)
{
    if (m_running)
        qWarning() << "CCommunicator::sendReceiveBegin: a run is in progress; it is replaced";
    if (m_current)
        disconnect(m_current.data(), &ScriptExchangePlugin::taskFinished, this, &CCommunicator::taskFinished);
    m_stopped = false;
    m_running = true;
    m_current = nullptr;
    m_next = 0;
    m_tasks.clear();
    for (ScriptExchangePluginList *list : lists)
        if (list)
            for (ScriptExchangePlugin *plugin : list->toList())
                m_tasks.append(plugin);
    emit signalTaskNum(m_tasks.size());
    const int run = ++m_run;
    QTimer::singleShot(0, this, [this, run] { nextTask(run); });
}

void CCommunicator::nextTask(int run)
{
    if (run != m_run || !m_running)
        return;
    while (!m_stopped && m_next < m_tasks.size()) {
        const int number = m_next++;
        ScriptExchangePlugin *plugin = m_tasks.at(number).data();
        // A plug-in deleted since the start is skipped but keeps its number: with the second of
        // three gone, signalTaskNum said 3 and signalSetTask reports 0 and 2.
        if (!plugin)
            continue;
        emit signalSetTask(number, plugin->objectName());
        // A watcher of the task may have stopped the run before it began.
        if (m_stopped || run != m_run)
            break;
        m_current = plugin;
        // Queued: a plug-in that finishes at once still ends its task on a later turn.
        connect(plugin, &ScriptExchangePlugin::taskFinished, this, &CCommunicator::taskFinished,
                Qt::QueuedConnection);
        plugin->beginTask();
        return;
    }
    endRun(run);
}

void CCommunicator::taskFinished()
{
    auto *plugin = qobject_cast<ScriptExchangePlugin *>(sender());
    // A queued signal can still arrive after the disconnect; stop has cleared m_current by then,
    // so it is dropped here.
    if (!plugin || plugin != m_current)
        return;
    disconnect(plugin, &ScriptExchangePlugin::taskFinished, this, &CCommunicator::taskFinished);
    m_current = nullptr;
    emit signalTaskStatus(0, plugin->objectName());
    nextTask(m_run);
}

void CCommunicator::endRun(int run)
{
    if (run != m_run || !m_running)
        return;
    // Cleared before the signal, so a receiver of sentReceived may begin a new run at once. It
    // also makes the second of two queued endRun calls for one run do nothing.
    m_running = false;
    m_current = nullptr;
    qDebug().noquote() << "CCommunicator::endRun: stopped=" + QString(m_stopped ? "true" : "false");
    emit sentReceived(0);
}
