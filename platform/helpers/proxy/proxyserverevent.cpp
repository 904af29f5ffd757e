/*
 * Carries data between the server and its workers as one registered Qt event type, told apart by a
 * kind number. Each constructor fills its members and then calls released(); the receiver's from()
 * or taken() makes the matching acquire call before the data is read.
 */
#include "proxyserverevent.h"

#include "httpserverthread.h"

// Registered on the first call only; C++ makes the initialisation of a local static thread-safe,
// so threads agree on the number.
QEvent::Type ProxyServerEvent::staticType()
{
    static const QEvent::Type type = QEvent::Type(QEvent::registerEventType());
    return type;
}

ProxyServerEvent::ProxyServerEvent(int kind, const QVariantMap &data)
    : QEvent(staticType())
    , m_kind(kind)
    , m_data(data)
{
    released();
}

ProxyServerEvent::ProxyServerEvent(int kind, const Request &request)
    : QEvent(staticType())
    , m_kind(kind)
    , m_request(request)
{
    released();
}

ProxyServerEvent::ProxyServerEvent(int kind, const QString &connectionId, const QVariantMap &data)
    : QEvent(staticType())
    , m_kind(kind)
    , m_data(data)
    , m_connectionId(connectionId)
{
    released();
}

ProxyServerEvent::ProxyServerEvent(int kind, quint64 id, qint64 pid, const QVariantMap &data)
    : QEvent(staticType())
    , m_kind(kind)
    , m_data(data)
    , m_id(id)
    , m_pid(pid)
{
    released();
}

ProxyServerEvent::ProxyServerEvent(int kind, quint64 id, qint64 pid, const Request &request)
    : QEvent(staticType())
    , m_kind(kind)
    , m_request(request)
    , m_id(id)
    , m_pid(pid)
{
    released();
}

// The call moves to the heap and the event keeps the pointer.
ProxyServerEvent::ProxyServerEvent(int kind, Call call)
    : QEvent(staticType())
    , m_kind(kind)
    , m_call(new Call(std::move(call)))
{
    released();
}

ProxyServerEvent::ProxyServerEvent(int kind, quint64 id, qint64 pid, Answer answer)
    : QEvent(staticType())
    , m_kind(kind)
    , m_id(id)
    , m_pid(pid)
    , m_answer(new Answer(std::move(answer)))
{
    released();
}

// Null for other event types, so a handler can pass whatever it receives. The type is checked
// before the cast.
ProxyServerEvent *ProxyServerEvent::from(QEvent *event)
{
    ThreadCallContext::acquireFrom(event);
    return event->type() == staticType() ? static_cast<ProxyServerEvent *>(event) : nullptr;
}

void ProxyServerEvent::released() const
{
    ThreadCallContext::releaseTo(this);
}

const ProxyServerEvent &ProxyServerEvent::taken() const
{
    ThreadCallContext::acquireFrom(this);
    return *this;
}
