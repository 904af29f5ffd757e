#include "automationapplication.h"

#include "authenticationmanagerbase.h"
#include "automationini.h"
#include "ccommunicator.h"
#include "cscriptmanager.h"
#include "cscriptobjectapplicationaut.h"
#include "cscriptobjectreportlogger.h"
#include "csession.h"
#include "messengerobject.h"
#include "quvauthenticationplugin.h"
#include "usersbuffer.h"

#include <QtDebug>

void databaseError(const QString &message, void *context)
{
    Q_UNUSED(context)
    qWarning().noquote() << "AutomationApplication: databaseError " + message;
}

AutomationApplication::AutomationApplication(QObject *parent) : CApplicationBase(parent)
{
    qDebug() << "AutomationApplication::AutomationApplication(): begin";
    // The session is the layer's one door for the program's database errors; the report goes
    // on to the session's own handling.
    session()->setErrorCallback([this](QString *text) {
        databaseError(*text, this);
        return false;
    });
    connectCommunicator();
    qDebug() << "AutomationApplication::AutomationApplication(): 3";
    connectOwnSignals();
    qDebug() << "AutomationApplication::AutomationApplication(): 4";
    UsersBuffer::init(session());
    messengerObject()->setDirectSending(true);
    qDebug() << "AutomationApplication::AutomationApplication(): init scripting";
    initScripting();
    setClientType(2);
    scriptManager()->setScriptContext(CScriptManager::SC_Automation);
    qDebug() << "AutomationApplication::AutomationApplication(): setPluginLoad";
    scriptManager()->setPluginLoad(CScriptManager::PluginLoadFlags(
        CScriptManager::LoadExchangePlugins | CScriptManager::LoadArchivePlugins | CScriptManager::LoadTimestampPlugins
        | CScriptManager::LoadAuthenticationPlugins | CScriptManager::LoadMessagingPlugins));
    auto *manager = new AuthenticationManagerBase(this);
    setAuthenticationManager(manager);
    manager->setSession(session());
    auto *plugin = new QUVAuthenticationPlugin(this);
    plugin->setManager(manager);
    manager->registerAuthenticationPlugin(plugin);
    qDebug() << "AutomationApplication::AutomationApplication(): end";
}

AutomationApplication::~AutomationApplication()
{
    qDebug() << "AutomationApplication::~AutomationApplication()";
}

void AutomationApplication::connectCommunicator()
{
    CCommunicator *c = communicator();
    connect(c, SIGNAL(sentReceived(int)), this, SLOT(sendReceiveEnd(int)));
    connect(c, SIGNAL(signalSetTask(int, QString)), this, SLOT(nextTask(int, QString)));
    connect(c, SIGNAL(signalTaskStatus(int)), this, SLOT(taskStatus(int)));
    connect(c, SIGNAL(signalTaskStatus(int, QString)), this, SLOT(taskStatus(int, QString)));
    connect(c, SIGNAL(connectFailed()), this, SLOT(communicatorConnectFailed()));
    connect(c, SIGNAL(networkDown()), this, SLOT(communicatorNetworkDown()));
    connect(c, SIGNAL(sent(int, int, QString)), this, SLOT(communicatorSent(int, int, QString)));
    connect(c, SIGNAL(received(int, int, QString)), this, SLOT(communicatorReceived(int, int, QString)));
    connect(c, SIGNAL(signalTaskProgress(int, int, QString)), this, SLOT(communicatorTaskProgress(int, int, QString)));
    connect(c, SIGNAL(signalTaskNum(int)), this, SLOT(communicatorTaskNum(int)));
    connect(c, SIGNAL(signalSubtaskNum(int)), this, SLOT(communicatorSubtaskNum(int)));
    connect(c, SIGNAL(signalSubtask(int)), this, SLOT(communicatorSubtask(int)));
    connect(c, SIGNAL(signalSoapFault(QString, QString)), this, SLOT(communicatorFault(QString, QString)));
    connect(c, SIGNAL(signalEndpointName(QString)), this, SLOT(communicatorEndpointName(QString)));
    connect(c, SIGNAL(signalCallStatus(QString, bool)), this, SLOT(slotCallStatus(QString, bool)));
    connect(c, SIGNAL(callBegin()), this, SLOT(communicatorCallBegin()));
    connect(c, SIGNAL(callFinished()), this, SLOT(communicatorCallFinished()));
    connect(c, SIGNAL(documentsSent(int)), this, SLOT(slotEnvelopeSent(int)));
}

void AutomationApplication::connectOwnSignals()
{
    connect(this, SIGNAL(callStatus(QString, bool)), this, SLOT(slotCallStatus(QString, bool)));
    connect(this, SIGNAL(signalProgress(int, int, QString)), this, SLOT(communicatorTaskProgress(int, int, QString)));
    connect(this, SIGNAL(signalTaskNum(int)), this, SLOT(communicatorTaskNum(int)));
    connect(this, SIGNAL(signalSetTask(int, QString)), this, SLOT(nextTask(int, QString)));
    connect(this, SIGNAL(signalTaskStatus(int, QString)), this, SLOT(taskStatus(int, QString)));
}

void AutomationApplication::init(const QString &connection)
{
    qDebug() << "AutomationApplication::init(): begin";
    bool connected = false;
    if (!connection.isEmpty()) {
        connected = dbConnect(connection, false);
        if (!connected)
            connected = dbConnectById(connection, Qt::CaseSensitive, false);
    } else {
        connected = dbConnect(false);
    }
    qDebug().noquote() << "AutomationApplication::init(): dbConnect " + connection + " "
                              + (connected ? QStringLiteral("true") : QStringLiteral("false"));
    if (connected)
        reloadAuthenticationPlugins();
    qDebug() << "AutomationApplication::init(): end";
}

QDir AutomationApplication::home() const
{
    QDir dir(AutomationIni::settingsDir());
    if (!m_home.isEmpty())
        dir.cd(m_home);
    return dir;
}

void AutomationApplication::setHome(const QString &home) { m_home = home; }

CScriptObject *AutomationApplication::createScriptObjectApplication()
{
    auto *application = new CScriptObjectApplicationAut(this, nullptr);
    // The wrapper goes with the application object; scripts reach it under "explorer".
    auto *wrapper = new CScriptObject(application, nullptr);
    wrapper->setObjectName(QStringLiteral("explorer"));
    wrapper->setObjectId(QStringLiteral("explorer"));
    application->addVirtualChild(wrapper, false);
    connect(application, &QObject::destroyed, wrapper, [wrapper] { delete wrapper; });
    return application;
}

void AutomationApplication::addSubScriptObjects(const CScriptObjectSet &set) const
{
    if (!set.isEmpty())
        new CScriptObjectReportLogger(set.first());
    CApplicationBase::addSubScriptObjects(set);
}

QObject *AutomationApplication::createProgressWidget() const { return nullptr; }

QString AutomationApplication::taskName() const { return m_taskName; }

void AutomationApplication::sendReceiveEnd(int status)
{
    qDebug() << "AutomationApplication::sendReceiveEnd:" << status;
    emit sendReceiveFinished(status);
}

void AutomationApplication::sendReceiveFinishedInternal(int code)
{
    qDebug() << "AutomationApplication::sendReceiveFinishedInternal:" << code;
    emit sendReceiveFinished(code);
}

// The program has no logout step: each run ends with the process.
void AutomationApplication::logout(bool force) { Q_UNUSED(force) }

void AutomationApplication::nextTask(int number, const QString &name)
{
    Q_UNUSED(number)
    m_taskName = name;
}

// The progress slots below are where the task-status channel reports to the parent; until a
// channel is open there is nobody to tell.
void AutomationApplication::taskStatus(int s, const QString &taskName) { Q_UNUSED(s) Q_UNUSED(taskName) }
void AutomationApplication::communicatorLoginFailed(const QString &qsErrorString) { Q_UNUSED(qsErrorString) }
void AutomationApplication::communicatorConnectFailed() {}
void AutomationApplication::communicatorNetworkDown() {}
void AutomationApplication::communicatorSent(int value, int total, const QString &task)
{
    Q_UNUSED(value) Q_UNUSED(total) Q_UNUSED(task)
}
void AutomationApplication::communicatorReceived(int value, int total, const QString &task)
{
    Q_UNUSED(value) Q_UNUSED(total) Q_UNUSED(task)
}
void AutomationApplication::communicatorTaskProgress(int value, int total, const QString &task)
{
    Q_UNUSED(value) Q_UNUSED(total) Q_UNUSED(task)
}
void AutomationApplication::communicatorTaskNum(int count) { Q_UNUSED(count) }
void AutomationApplication::communicatorSubtaskNum(int count) { Q_UNUSED(count) }
void AutomationApplication::communicatorSubtask(int number) { Q_UNUSED(number) }
void AutomationApplication::communicatorFault(const QString &text, const QString &task)
{
    Q_UNUSED(text) Q_UNUSED(task)
}
void AutomationApplication::communicatorEndpointName(const QString &name) { Q_UNUSED(name) }
void AutomationApplication::communicatorCallBegin() {}
void AutomationApplication::communicatorCallFinished() {}
void AutomationApplication::slotCallStatus(const QString &qsStatus, bool bError) { Q_UNUSED(qsStatus) Q_UNUSED(bError) }

void AutomationApplication::slotEnvelopeSent(int code)
{
    qDebug() << "AutomationApplication::slotEnvelopeSent:" << code;
    emit sendReceiveFinished(code);
}
