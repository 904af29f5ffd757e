#ifndef HTTPPROXYPROCESS_H
#define HTTPPROXYPROCESS_H

#include "proxyserverprocess.h"

#include <QHash>

// A pooled HTTP back end: forwarded requests go to the worker as call messages and its answers
// (call answers, or "HttpResponse" messages) go back to the connection that asked, matched by
// request id, so answers may come in any order.
class HttpProxyProcess : public ProxyServerProcess
{
    Q_OBJECT
public:
    explicit HttpProxyProcess(ProxyServerBase *server, QObject *parent = nullptr);

    // Requests handed to the worker and not yet answered (thread-safe).
    int requestsInFlight() const;
    void reserveRequest();

public slots:
    void handleProcessMessage(const QVariantMap &header, const QByteArray &payload) override;
    void handleProcessAnswer(const ProxyHttpMessage &answer) override;
    void slotProcessFinished(int exitCode, QProcess::ExitStatus exitStatus) override;

protected:
    void customEvent(QEvent *event) override;

private:
    // The connection that waits for this answer, empty when none does.
    QString takeWaiting(const QString &requestId);

    QHash<QString, QString> m_waiting; // request id to HTTP socket id
    QAtomicInt m_inFlight{0};
};

#endif
