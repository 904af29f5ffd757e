#ifndef PROXYSERVEREVENT_H
#define PROXYSERVEREVENT_H

#include "qhttprequestheader.h"
#include "qhttpresponseheader.h"
#include "triplet.h"

#include <QByteArray>
#include <QEvent>
#include <QString>
#include <QVariantMap>

#include <memory>

// The one event between a pool's server object and its worker objects, which live on other
// threads: a numbered kind and, by kind, a map, an HTTP message, a connection id, and the
// identity (object address) and process id of a worker.
class ProxyServerEvent : public QEvent
{
public:
    enum Type {
        Start = 1,             // to a worker object: start the program
        Started = 2,           // to the server: a worker's program runs
        Discard = 3,           // to the server: no worker will become ready; answer who waits
        Finished = 5,          // to the server: a worker's program ended {"code", "status"}
        StateChanged = 8,      // to the server: a worker's proxy state changed {"state"}
        Socket = 9,            // to a worker object: attach a socket
        HttpRequest = 13,      // to a worker object: forward an HTTP request (Call, or Triplet)
        SocketHandedBack = 14, // to the server: a worker object gave a socket up {"socket", "key"}
        Message = 16,          // to a worker object: send {"header", "data"} as one message
        HttpResponse = 17,     // to the server: answer an HTTP connection (Answer, or Triplet)
        ScriptProjectResources = 19,
        PluginResources = 20,
        ProcessResources = 21,
        Session = 22,
        MovedSocket = 23,
        RelayData = 24,        // to the server: bytes for a relayed connection, or its end
                               // {"socket", "data", "closed"}
    };
    // A request or answer as header text, body and connection id.
    using Request = Triplet<QString, QByteArray, QString>;
    // A request as the connection's thread read it: its header goes on as it is, never
    // written out as text and read again.
    struct Call
    {
        QHttpRequestHeader header;
        QByteArray body;
        QString socketId;
    };
    struct Answer
    {
        QHttpResponseHeader header;
        QByteArray body;
        QString socketId;
    };

    static QEvent::Type staticType();
    // The event as one of ours, or null when it is another kind. Takes over what the poster
    // did before posting first, since even QEvent's own kind was set on the posting thread.
    static ProxyServerEvent *from(QEvent *event);

    ProxyServerEvent(int kind, const QVariantMap &data = QVariantMap());
    ProxyServerEvent(int kind, const Request &request);
    ProxyServerEvent(int kind, const QString &connectionId, const QVariantMap &data);
    ProxyServerEvent(int kind, quint64 id, qint64 pid, const QVariantMap &data = QVariantMap());
    ProxyServerEvent(int kind, quint64 id, qint64 pid, const Request &request);
    ProxyServerEvent(int kind, Call call);
    ProxyServerEvent(int kind, quint64 id, qint64 pid, Answer answer);

    // The kind (hides QEvent::type, which is staticType() for every such event).
    // Each read first takes over what the poster did before posting (see taken()).
    int type() const { return taken().m_kind; }
    QVariantMap data() const { return taken().m_data; }
    Request request() const { return taken().m_request; }
    QString connectionId() const { return taken().m_connectionId; }
    quint64 id() const { return taken().m_id; }
    qint64 pid() const { return taken().m_pid; }
    // Null unless the event was made with one.
    const Call *call() const { return taken().m_call.get(); }
    const Answer *answer() const { return taken().m_answer.get(); }

private:
    // The event is made on the posting thread and read on the receiving one, ordered by Qt's
    // event queue, which ThreadSanitizer does not see; the event carries that order itself.
    void released() const;
    const ProxyServerEvent &taken() const;

    int m_kind;
    QVariantMap m_data;
    Request m_request;
    QString m_connectionId;
    quint64 m_id = 0;
    qint64 m_pid = 0;
    // Made only for the events that carry them: a header is a record of its own even when empty.
    std::unique_ptr<Call> m_call;
    std::unique_ptr<Answer> m_answer;
};

#endif
