/*
 * Sets up and tears down the state a service object holds and ties it to Qt's event loop and the
 * database layer. The constructor prepares the timers, table descriptions, script manager and
 * account list, but starts neither timer itself. createApplication must run before
 * executeApplication, whose result is the code given to exitApplication. Database failures go
 * through setLastError, which logs them and passes them on with the main connection.
 */
#include "quvservicebase.h"
#include "quvservicebase_p.h"

#include "quvservices.h"
#include "scriptmessagingpluginlist.h"
#include "scriptobjectserviceapplication.h"
#include "servicescriptmanager.h"
#include "database.h"
#include "messagingaccountlist.h"

#include <QCoreApplication>
#include <QSqlError>
#include <QSqlQuery>
#include <QTimer>
#include <QtDebug>

#include <unistd.h>

namespace {

const char RegistrationTable[] = "quv_server_services";

const int ConnectionCheckMsecs = 5000;

// The plug-in load mask under which the messaging plug-ins of stored projects are loaded.
const int MessagingPluginLoad = 64;

} // namespace

QUVServiceBase::QUVServiceBase(int argc, char **argv, const QString &displayName, const QString &name)
    : QObject(nullptr),
      QtServiceBase(argc, argv, name.isEmpty() ? displayName : name),
      m_qsDisplayName(displayName)
{
    setStartupType(QtServiceController::AutoStartup);
    // The same fallback as in the base initialiser keeps both names equal: an empty name with
    // display name "Mail" gives "Mail" in both places.
    setServiceArgs({QStringLiteral("-name"), name.isEmpty() ? displayName : name});

    m_logResetTimer = new QTimer(this);
    m_logResetTimer->setSingleShot(true);
    connect(m_logResetTimer, &QTimer::timeout, this, &QUVServiceBase::onLogReset);

    m_connectionCheckTimer = new QTimer(this);
    m_connectionCheckTimer->setInterval(ConnectionCheckMsecs);
    connect(m_connectionCheckTimer, &QTimer::timeout, this, &QUVServiceBase::checkConnectionOnTimer);

    m_frameworkTables.append(QUVServices::table(QString::fromLatin1(MonitorTable)));
    m_frameworkTables.append(QUVServices::table(QString::fromLatin1(RegistrationTable)));

    m_scriptManager = new ServiceScriptManager(this, this);
    m_scriptManager->setPluginLoad(MessagingPluginLoad);
    m_messagingAccounts = new MessagingAccountList;
}

QUVServiceBase::~QUVServiceBase()
{
    // Closing the descriptor lets go of the lock; the lock file itself is not removed here.
    if (m_lockFd >= 0)
        ::close(m_lockFd);
    delete m_messagingPlugins;
    delete m_messagingAccounts;
    // The driver goes before its connection is closed; if it is already gone, the QPointer yields
    // null, which delete accepts.
    delete m_driver.data();
    if (m_db.isValid())
        Database::close(m_db);
}

void QUVServiceBase::createApplication(int &argc, char **argv)
{
    qDebug("QUVServiceBase::createApplication: begin");
    m_application = new QCoreApplication(argc, argv);
    qDebug() << "QUVServiceBase::createApplication: end" << m_application;
}

int QUVServiceBase::executeApplication()
{
    qDebug("QUVServiceBase::executeApplication");
    return QCoreApplication::exec();
}

void QUVServiceBase::exitApplication(int code)
{
    qDebug("QUVServiceBase::exitApplication: code=%d", code);
    QCoreApplication::exit(code);
}

// QCoreApplication::exit does nothing before the loop runs, whereas this timer fires from the
// running loop, so an exit requested during the start still takes effect.
void QUVServiceBase::exitApplicationDelayed(int code)
{
    qDebug("QUVServiceBase::exitApplicationDelayed: begin, code=%d", code);
    if (!m_exitTimer) {
        m_exitTimer = new QTimer(this);
        m_exitTimer->setInterval(0);
        m_exitTimer->setSingleShot(true);
        connect(m_exitTimer, &QTimer::timeout, this, &QUVServiceBase::exitApplicationTimer);
    }
    // A second call before the timer fires replaces the code: 1 followed by 2 exits once, with 2.
    m_exitTimer->setProperty("code", code);
    m_exitTimer->start(0);
    qDebug("QUVServiceBase::exitApplicationDelayed: end");
}

void QUVServiceBase::exitApplicationTimer()
{
    // Only the timer's own signal ends the loop; a direct call leaves it running.
    if (m_exitTimer && sender() == m_exitTimer)
        exitApplication(m_exitTimer->property("code").toInt());
}

void QUVServiceBase::setLastError(const QString &error, const QString &qsFunction)
{
    qWarning().noquote() << "QUVServiceBase::setLastError(): " + qsFunction + ", error " + error;
    // The QPointer is null before a driver is made and after it is destroyed; the static handler
    // then takes the error.
    if (m_driver)
        m_driver->handleQueryError(m_db, error);
    else
        DatabaseDriver::handleDatabaseError(m_db, error);
}

void QUVServiceBase::setLastError(const QSqlQuery &error, const QString &qsFunction)
{
    const QSqlError sqlError = Database::queryError(error);
    qWarning().noquote() << "QUVServiceBase::setLastError(): " + qsFunction + ", type " + QString::number(sqlError.type())
                            + ", error " + sqlError.text();
    if (!error.lastQuery().isEmpty())
        qWarning().noquote() << "QUVServiceBase::setLastError(): query " + error.lastQuery();
    if (m_driver)
        m_driver->handleQueryError(m_db, sqlError);
    else
        DatabaseDriver::handleDatabaseError(m_db, sqlError);
}

ScriptObjectServiceApplication *QUVServiceBase::scriptObject()
{
    if (!m_scriptObject)
        m_scriptObject = new ScriptObjectServiceApplication(this, this);
    return m_scriptObject;
}
