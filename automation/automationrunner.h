#ifndef QUV_AUTOMATIONRUNNER_H
#define QUV_AUTOMATIONRUNNER_H

#include "triplet.h"

#include <QList>
#include <QObject>
#include <QVariant>

class AutomationApplication;
class QTimer;

// Runs the steps of a mode one after another under the script debugger, each in its own pass
// of the event loop: a pass ends one second after its action (when its quit flag says so), after
// the send and receive run it started, or when the debugger has loaded its scripts.
class AutomationRunner : public QObject
{
    Q_OBJECT
public:
    enum Action { Login = 0, Timestamp = 1, SendReceive = 2, ServeScript = 3, ServeScriptSpawner = 4, ServeExchange = 5,
                  ExternArchive = 6 };
    Q_ENUM(Action)

    explicit AutomationRunner(AutomationApplication *application);
    ~AutomationRunner() override;

    void addAction(int action, const QVariant &parameter, bool quitAfter);
    void run();

public slots:
    void runCurrentAction();
    void stopCurrentAction();
    void quit();

private:
    AutomationApplication *m_application;
    QList<Triplet<int, QVariant, bool>> m_actions;
    Triplet<int, QVariant, bool> m_current{-1, QVariant(), false};
    QTimer *m_quitTimer;
};

#endif
