#ifndef QUV_SQLPROXYSTANDIN_H
#define QUV_SQLPROXYSTANDIN_H

#include <QString>

#include <memory>

// A small SQL proxy for tests: listens on the loopback address, answers the channel set-up of
// SqlProxyClient (greeting with a challenge, request, reply) and then relays the bytes to one
// target server. Runs on a thread of its own, because the Qt SQL drivers block the test's
// thread while they talk to the database through it. It can be told to refuse, to check a
// proxy password, what dialect to name in its reply, and to drop every open channel.
namespace QuvTest {

class SqlProxyStandIn
{
public:
    SqlProxyStandIn(const QString &targetHost, int targetPort);
    ~SqlProxyStandIn();
    SqlProxyStandIn(const SqlProxyStandIn &) = delete;
    SqlProxyStandIn &operator=(const SqlProxyStandIn &) = delete;

    // Loopback port it listens on; 0 when it could not listen.
    int port() const;

    // The proxy password a client must prove (empty: the digest of the challenge alone).
    void setPassword(const QString &password);
    // "type" and "database" of the reply; empty leaves them out.
    void setReplyType(const QString &type);
    void setReplyDatabase(const QString &database);
    // Non-empty: every request is refused with this reason.
    void setRefusal(const QString &reason);

    // Channels granted so far, and the connection name of the last request.
    int grantedCount() const;
    QString lastConnection() const;
    // Channels that are relaying now.
    int openChannels() const;
    // Closes every relaying channel (both of its sockets); returns when done.
    void dropChannels();

    struct Private;

private:
    std::unique_ptr<Private> d;
};

} // namespace QuvTest

#endif
