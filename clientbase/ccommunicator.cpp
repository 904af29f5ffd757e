#include "ccommunicator.h"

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
