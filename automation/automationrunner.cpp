/*
 * Works through a queue of actions by starting the Qt event loop once for each entry. run() takes
 * an entry and schedules runCurrentAction(), which calls the application object. The shared
 * single-shot timer then ends that loop through quit(), and run() goes on to the next entry.
 * Entries must be queued in the order they depend on, such as the login ahead of a server start.
 */
#include "automationrunner.h"

#include "automationapplication.h"
#include "cscriptmanager.h"

#include <QCoreApplication>
#include <QTimer>
#include <QtDebug>

AutomationRunner::AutomationRunner(AutomationApplication *application)
    : m_application(application), m_quitTimer(new QTimer(this))
{
    // The script manager may be null; then only an entry's quit flag or a finished send and
    // receive run starts the quit timer.
    if (m_application->scriptManager())
        connect(m_application->scriptManager(), &CScriptManager::debuggerScriptsLoaded, this,
                &AutomationRunner::stopCurrentAction);
    m_quitTimer->setObjectName(QStringLiteral("quitTimer"));
    // The delay lets the loop handle pending events before it ends. Starting the timer again while
    // it runs restarts the second, so several stop requests lead to one quit.
    m_quitTimer->setInterval(1000);
    m_quitTimer->setSingleShot(true);
    connect(m_quitTimer, &QTimer::timeout, this, &AutomationRunner::quit);
}

AutomationRunner::~AutomationRunner() = default;

void AutomationRunner::addAction(int action, const QVariant &parameter, bool quitAfter)
{
    m_actions.append(Triplet<int, QVariant, bool>(action, parameter, quitAfter));
}

void AutomationRunner::run()
{
    qDebug().nospace() << "AutomationRunner::run(): begin; " << m_actions;
    while (!m_actions.isEmpty()) {
        m_current = m_actions.takeFirst();
        // The action has to start from inside the loop, because a quit requested before exec() has
        // no effect. With the quit flag set, a quick action runs at about 1 s and its pass ends at
        // about 2 s.
        QTimer::singleShot(1000, this, &AutomationRunner::runCurrentAction);
        const int ret = QCoreApplication::exec();
        qDebug() << "AutomationRunner::run(): ret=" << ret;
    }
    qDebug() << "AutomationRunner::run(): end";
}

void AutomationRunner::runCurrentAction()
{
    qDebug().nospace() << "AutomationRunner::runCurrentAction(): begin; " << m_current;
    bool quitAfter = m_current.third;
    // A parameter that holds no list gives an empty one, and value() then yields 0, false or an
    // empty string instead of failing on a missing index.
    const QVariantList list = m_current.second.toList();
    switch (m_current.first) {
    case Login:
        qDebug() << "AutomationRunner::runCurrentAction(): before login";
        m_application->login(QString(), QString());
        qDebug() << "AutomationRunner::runCurrentAction(): after login";
        break;
    case Timestamp:
        break;
    case SendReceive:
        if (m_application->CApplicationBase::sendReceiveBegin()) {
            connect(m_application, &AutomationApplication::sendReceiveFinished, this,
                    [this](int code) {
                        qDebug() << "AutomationRunner::runCurrentAction(): sendReceiveFinished " << code;
                        m_quitTimer->start();
                    },
                    Qt::DirectConnection);
            // The run goes on after this call returns, so the finished signal must end the pass,
            // not the entry's flag. If the run did not begin, the flag still decides.
            quitAfter = false;
        }
        break;
    case ServeScript:
        qDebug() << "AutomationRunner::runCurrentAction(): before serve script";
        QCoreApplication::processEvents();
        m_application->CApplicationBase::startScriptSOAPServer(list.value(0).toInt(), list.value(1).toBool(), -1);
        qDebug() << "AutomationRunner::runCurrentAction(): after serve script";
        break;
    case ServeScriptSpawner:
        qDebug() << "AutomationRunner::runCurrentAction(): before serve script";
        QCoreApplication::processEvents();
        m_application->CApplicationBase::startToListenScriptSOAPServer(list.value(0).toString(), list.value(1).toBool(),
                                                                       list.value(2).toInt(), list.value(3).toInt());
        qDebug() << "AutomationRunner::runCurrentAction(): after serve script";
        break;
    case ServeExchange:
        qWarning() << "AutomationRunner::runCurrentAction(): ServeExchange OBSOLETE";
        break;
    case ExternArchive:
        QCoreApplication::processEvents();
        // This parameter is a string list, so it is read from the variant directly and not through
        // the list above.
        m_application->CApplicationBase::runAllCompaniesExternArchiveRules(m_current.second.toStringList());
        break;
    default:
        break;
    }
    qDebug() << "AutomationRunner::runCurrentAction(): stop event loop " << (quitAfter ? "true" : "false");
    if (quitAfter) {
        qDebug() << "AutomationRunner::runCurrentAction(): quit after 1 second";
        m_quitTimer->start();
    }
    qDebug() << "AutomationRunner::runCurrentAction(): end";
}

void AutomationRunner::stopCurrentAction()
{
    qDebug() << "AutomationRunner::stopCurrentAction: " << sender();
    m_quitTimer->start();
}

void AutomationRunner::quit()
{
    qDebug() << "AutomationRunner::quit: " << sender();
    // Ends only the current exec() call; the process lives on and run() continues behind it.
    QCoreApplication::quit();
}
