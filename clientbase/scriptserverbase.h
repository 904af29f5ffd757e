#ifndef QUV_SCRIPTSERVERBASE_H
#define QUV_SCRIPTSERVERBASE_H

#include <QObject>
#include <QPointer>
#include <QTimer>

class ProxyClientBase;

// What every script server of a client program shares: it ends the program's event loop
// (code 0) once it has served the maximum serve count (when above 0), when nothing came for
// the idle time (when above 0), and when its pool says "Quit" or goes away.
class ScriptServerBase : public QObject
{
    Q_OBJECT
public:
    explicit ScriptServerBase(QObject *parent = nullptr);

    void setMaxServeCount(int count) { m_maxServeCount = count; }
    int maxServeCount() const { return m_maxServeCount; }
    void setQuitAfterIdleTime(int msecs);
    int servedCount() const { return m_served; }

signals:
    void requestServed(int count);

protected:
    // The pool's client whose "Quit" and loss end the server; its last answer is flushed first.
    void watchPool(ProxyClientBase *client);
    // From now on nothing coming for the idle time ends the server.
    void startIdleTimer();
    void served();
    void quit(const char *why);

private:
    QPointer<ProxyClientBase> m_pool;
    QTimer m_idleTimer;
    int m_maxServeCount = -1;
    int m_served = 0;
    bool m_quitting = false;
};

#endif
