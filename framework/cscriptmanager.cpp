/*
 * Keeps the application pointer it is constructed with and hands it out unchanged, logging its own
 * construction and destruction.
 */
#include "cscriptmanager.h"

#include <QDebug>

CScriptManager::CScriptManager(ScriptedApplicationInterface *application, QObject *parent)
    : QObject(parent)
    , m_pApplication(application)
{
    qDebug().noquote() << "CScriptManager::CScriptManager: begin";
    qDebug().noquote() << "CScriptManager::CScriptManager: m_pApplication=" << static_cast<void *>(application);
    qDebug().noquote() << "CScriptManager::CScriptManager: this=" << this;
    qDebug().noquote() << "CScriptManager::CScriptManager: end";
}

// The application is not deleted here; child objects go later, in ~QObject, after the last log
// line.
CScriptManager::~CScriptManager()
{
    qDebug().noquote() << "CScriptManager::~CScriptManager: begin";
    qDebug().noquote() << "CScriptManager::~CScriptManager: end";
}

ScriptedApplicationInterface *CScriptManager::application() const
{
    return m_pApplication;
}
