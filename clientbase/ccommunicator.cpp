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
    m_stopped = false;
    QList<ScriptExchangePlugin *> plugins;
    for (ScriptExchangePluginList *list : lists)
        if (list)
            plugins += list->toList();
    emit signalTaskNum(plugins.size());
    int index = 0;
    for (ScriptExchangePlugin *plugin : qAsConst(plugins)) {
        if (m_stopped)
            break;
        emit signalSetTask(index++, plugin->objectName());
        emit signalTaskStatus(0, plugin->objectName());
    }
    QTimer::singleShot(0, this, [this] { emit sentReceived(0); });
}
