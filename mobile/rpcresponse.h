#ifndef RPCRESPONSE_H
#define RPCRESPONSE_H

#include <QSharedDataPointer>
#include <QString>
#include <QVariant>
#include <QVariantMap>

class RpcRequest;
class RpcResponseData;

// The answer to one JSON-RPC call ({"t": "rs", "id", "result" or "error"}), also the envelope
// of the events the gateway pushes to browsers ("status" and "value"). Null members are left
// out of the map form; the id is always there, empty or not.
class RpcResponse
{
public:
    enum StatusCode { Ok = 0, Exception = 1, Unexistent = 2 };
    // Origin 1 is the server's; codes 2 and 4 are the protocol's for a service and a method
    // that are not there, 6 for a call that is not allowed; the others are this gateway's own.
    enum ErrorOrigin { ServerOrigin = 1 };
    enum ErrorCode {
        ServiceNotFound = 2,
        MethodNotFound = 4,
        PermissionDenied = 6,
        VersionMismatch = 7,
        AnswerTimedOut = 8,
        AnswerReplaced = 9,
        ServiceStopped = 10
    };

    RpcResponse();
    RpcResponse(const RpcResponse &other);
    explicit RpcResponse(const RpcRequest &request);
    RpcResponse(const QVariantMap &map);
    ~RpcResponse();
    RpcResponse &operator=(const RpcResponse &other);
    RpcResponse &operator=(const QVariantMap &map);

    QString id() const;
    QVariant result() const;
    QVariant error() const;
    QVariant status() const;
    QVariant value() const;
    // The status text as a code; any other text is warned about and counts as Unexistent.
    StatusCode statusCode() const;

    void setResult(const QVariant &result);
    void setError(const QVariant &error);
    // {"origin", "code"} and nothing else.
    void setError(ErrorOrigin origin, ErrorCode code);
    void setValue(const QVariant &value);
    void setStatus(const QString &status);
    // A number that names no status leaves the status as it was.
    void setStatus(StatusCode code);

    QVariantMap toMap() const;
    QByteArray toJSon() const;

    // {"origin", "code", "message"}: the error value a service hands back when it did not run.
    static QVariantMap errorObject(ErrorOrigin origin, ErrorCode code, const QString &message);

private:
    QSharedDataPointer<RpcResponseData> d;
};

#endif
