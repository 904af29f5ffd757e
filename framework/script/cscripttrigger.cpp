/*
 * Emits its stored name as a signal whenever the slot runs.
 */
#include "cscripttrigger.h"

CScriptTrigger::CScriptTrigger(const QString &name)
    : QObject(nullptr)
    , m_name(name)
{
}

void CScriptTrigger::runTrigger()
{
    emit trigger(m_name);
}
