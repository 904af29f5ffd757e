#include "mobileapiservice.h"

#include "mobilelog.h"
#include "quvwebdomain.h"
#include "scriptjsonservice.h"
#include "scriptsoapservice.h"

#include <QDebug>
#include <QUrl>
#include <QUrlQuery>

namespace {
constexpr int StringType = 4;
} // namespace

MobileApiService::MobileApiService(QObject *parent)
    : MobileApiService(nullptr, parent)
{
}

MobileApiService::MobileApiService(QObject *receiver, QObject *parent)
    : QObject(parent)
{
    initSoapService(receiver);
    initJsonService(receiver);
}

QString MobileApiService::targetNamespace()
{
    return QStringLiteral(QUV_WEB_DOMAIN "/WebApi");
}

void MobileApiService::initSoapService(QObject *receiver)
{
    const QString ns = targetNamespace();
    m_soap = new ScriptSOAPService(this);
    m_soap->setUseNativeHTTPApi(false);
    m_soap->setName(QStringLiteral("WebApi"), ns);
    const ScriptSOAPDataType text(StringType);
    // Spelled so: clients generated from the published description know it by this name.
    ScriptSOAPStruct exception(QStringLiteral("APIExpception"), ns);
    exception.addMember(QStringLiteral("Error"), ns, text);
    exception.addMember(QStringLiteral("Method"), ns, text);

    ScriptSOAPMethod login(QStringLiteral("Login"), ns);
    login.setSoapAction(ns + QStringLiteral("/Login"));
    login.addInputParameter(ScriptSOAPParameter(QStringLiteral("username"), ns, text));
    login.addInputParameter(ScriptSOAPParameter(QStringLiteral("password"), ns, text));
    login.addOutputParameter(ScriptSOAPParameter(QStringLiteral("sessionId"), ns, text));
    login.setFaultDetail(exception);
    m_soap->addMethod(login, receiver);

    ScriptSOAPMethod logout(QStringLiteral("Logout"), ns);
    logout.setSoapAction(ns + QStringLiteral("/Logout"));
    logout.addHeaderParameter(ScriptSOAPParameter(QStringLiteral("sessionId"), ns, text));
    logout.setFaultDetail(exception);
    m_soap->addMethod(logout, receiver);
    connect(m_soap, &ScriptSOAPService::sendResponse, this, &MobileApiService::sendResponse);
}

void MobileApiService::initJsonService(QObject *receiver)
{
    m_json = new ScriptJSONService(this);
    m_json->setUseNativeHTTPApi(false);
    m_json->setName(QStringLiteral("WebApi"));
    m_json->addMethod(QStringLiteral("Login"), receiver);
    m_json->addMethod(QStringLiteral("Logout"), receiver);
    connect(m_json, &ScriptJSONService::sendResponse, this, &MobileApiService::sendResponse);
}

bool MobileApiService::isSoapCall(const QHttpRequestHeader &header)
{
    return !header.value(QStringLiteral("SOAPAction")).isEmpty()
        || header.value(QStringLiteral("Content-Type")).startsWith(QLatin1String("application/soap+xml"), Qt::CaseInsensitive);
}

bool MobileApiService::isJsonCall(const QHttpRequestHeader &header)
{
    const QString type = header.value(QStringLiteral("Content-Type"));
    return type.startsWith(QLatin1String("application/json"), Qt::CaseInsensitive)
        || type.startsWith(QLatin1String("text/plain"), Qt::CaseInsensitive);
}

void MobileApiService::parseRequest(const QHttpRequestHeader &header, const QByteArray &body, QString *method,
                                    QString *sessionId) const
{
    const bool soap = isSoapCall(header);
    const bool json = isJsonCall(header);
    qCDebug(lcGateway).noquote() << "MobileApiService::parseRequest: isSoap=" + QString::fromLatin1(soap ? "true" : "false");
    qCDebug(lcGateway).noquote() << "MobileApiService::parseRequest: isJson=" + QString::fromLatin1(json ? "true" : "false");
    if (soap) {
        ScriptSOAPMethod parsed;
        QVariant request;
        QVariant headerValues;
        m_soap->parseRequest(header, body, &parsed, &request, &headerValues);
        *method = parsed.name();
        *sessionId = headerValues.toMap().value(QStringLiteral("sessionId")).toString();
    } else if (json) {
        QString target = header.path();
        if (!target.startsWith(QLatin1Char('/')))
            target.prepend(QLatin1Char('/'));
        const QUrlQuery query(QUrl(target, QUrl::TolerantMode));
        *method = query.queryItemValue(QStringLiteral("method"), QUrl::FullyDecoded);
        *sessionId = query.queryItemValue(QStringLiteral("sessionId"), QUrl::FullyDecoded);
    }
}

void MobileApiService::serveRequest(const QHttpRequestHeader &header, const QByteArray &body)
{
    if (isSoapCall(header))
        m_soap->serveRequest(header, body);
    else if (isJsonCall(header))
        m_json->serveRequest(header, body);
}

QVariant MobileApiService::serveRequest(const QString &method, const QVariant &parameters, bool *invoked)
{
    return m_json->serveRequest(method, parameters, invoked);
}
