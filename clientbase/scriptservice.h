#ifndef QUV_SCRIPTSERVICE_H
#define QUV_SCRIPTSERVICE_H

#include <QObject>
#include <QString>
#include <QVariant>

#include <functional>

class CUserEx;

// What one call of a script service carries besides its request: the user that the
// application accepted for the credentials of this very call (null when they were missing or
// refused; never a user of an earlier call), valid while the handler runs.
struct ScriptCall
{
    const CUserEx *user = nullptr;
    QString companyId;
    QString serviceName;
    QString operation;
    // Only for an operation that checks its caller itself (ScriptRESTOperation::setChecksCaller),
    // so that the check can ride on the operation's own database statement: the unchecked
    // credentials of the call's Basic header. user stays null for such a call. Never logged.
    QString callerId;
    QString callerPassword;
};

// A SOAP handler: the decoded request ({input parameter name: content}), the call context, the
// transport ("http"), the call; returns {output parameter name: content}.
using ScriptSOAPHandler =
    std::function<QVariant(const QVariantMap &request, const QVariant &context, const QString &transport, const ScriptCall &call)>;
// A REST handler: path and query parameters by name, the decoded JSON body, the HTTP status
// text to answer with ("200" unless set), the call; returns the value sent back as JSON.
using ScriptRESTHandler =
    std::function<QVariant(const QVariantMap &parameters, const QVariant &body, QString &status, const ScriptCall &call)>;

// What SOAP and REST services share: the company they are published for and their name.
class ScriptService : public QObject
{
    Q_OBJECT
public:
    explicit ScriptService(QObject *parent = nullptr) : QObject(parent) {}
    QString companyId() const { return m_companyId; }
    void setCompanyId(const QString &companyId) { m_companyId = companyId; }
    // Whether the service is also reachable through the client's own HTTP interface; the
    // script server serves every registered service either way.
    bool useNativeHTTPApi() const { return m_useNativeHttpApi; }
    void setUseNativeHTTPApi(bool use) { m_useNativeHttpApi = use; }
    QString name() const { return m_name; }

protected:
    QString m_name;

private:
    QString m_companyId;
    bool m_useNativeHttpApi = true;
};

#endif
