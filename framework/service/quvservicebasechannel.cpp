// The internal HTTP control channel of QUVServiceBase: where it listens, and the one command
// every service answers there.
#include "quvservicebase.h"

#include "cplugincommand.h"
#include "httpserver.h"
#include "inisettingsex.h"
#include "qhttprequestheader.h"
#include "qhttpresponseheader.h"

#include <QRegularExpression>
#include <QtDebug>

namespace {

// A container publishes exactly this port; nothing else is tried there.
const int DockerPort = 7000;
const int DefaultInternalPort = 7000;
const int LastInternalPort = 10000;

QString boolText(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

// The header as text for the log, with the values of credential headers left out: the channel
// is reachable by every local program and some of them send their session with each request.
QString loggableHeader(const QHttpRequestHeader &header)
{
    static const QRegularExpression secret(
        QStringLiteral("^((?:authorization|proxy-authorization|cookie|set-cookie)[ \\t]*:)[^\\r\\n]*"),
        QRegularExpression::CaseInsensitiveOption | QRegularExpression::MultilineOption);
    QString text = header.toString();
    text.replace(secret, QStringLiteral("\\1 *****"));
    return text;
}

} // namespace

bool QUVServiceBase::isDockerInstance() const
{
    return qEnvironmentVariable("QUV_ENVIRONMENT").toLower() == QLatin1String("docker");
}

QHostAddress::SpecialAddress QUVServiceBase::internalListenAddresses() const
{
    if (isDockerInstance()) {
        qDebug("QUVServiceBase::internalListenAddresses: set to any for a Docker container");
        return QHostAddress::Any;
    }
    const QString value = qEnvironmentVariable("QUV_LISTEN_ADDRESS").toLower();
    if (value == QLatin1String("any")) {
        qDebug("QUVServiceBase::internalListenAddresses: defined as any");
        return QHostAddress::Any;
    }
    if (value == QLatin1String("localhost"))
        qDebug("QUVServiceBase::internalListenAddresses: defined as localhost");
    else
        qDebug("QUVServiceBase::internalListenAddresses: localhost by default");
    return QHostAddress::LocalHost;
}

int QUVServiceBase::servicePort() const
{
    if (m_iInternalPort != 0)
        return m_iInternalPort;
    bool ok = false;
    const int port = m_specialIni ? m_specialIni->value(QStringLiteral("internalPort")).trimmed().toInt(&ok) : 0;
    m_iInternalPort = ok ? port : 0;
    return m_iInternalPort;
}

bool QUVServiceBase::startInternalHttpServer()
{
    int port = 0;
    return startInternalHttpServer(port);
}

bool QUVServiceBase::startInternalHttpServer(int &port)
{
    if (!m_internalHttpServer) {
        m_internalHttpServer = new HttpServer(this);
        connect(m_internalHttpServer, &HttpServer::newRequest, this, &QUVServiceBase::newInternalRequest);
        connect(m_internalHttpServer, &HttpServer::disconnected, this, &QUVServiceBase::internalHttpSocketDisconnected);
    }

    if (isDockerInstance()) {
        qDebug() << "QUVServiceBase::startInternalHttpServer: server is running inside of a Docker container. "
                    "Service will run on port:"
                 << DockerPort;
        if (!m_internalHttpServer->listen(QHostAddress(QHostAddress::Any), quint16(DockerPort))) {
            qWarning().noquote() << "QUVServiceBase::startInternalHttpServer: port " + QString::number(DockerPort)
                                        + " is already taken. Docker services can only run on this port!";
            port = -1;
            return false;
        }
        m_iInternalPort = DockerPort;
        port = DockerPort;
        const bool listening = m_internalHttpServer->isListening(QHostAddress(QHostAddress::Any));
        qDebug().noquote() << "QUVServiceBase::startInternalHttpServer: isListening?" << boolText(listening)
                           << "on internal port =" << port;
        return listening;
    }

    m_iInternalPort = servicePort();
    if (m_iInternalPort == 0)
        m_iInternalPort = DefaultInternalPort;
    qDebug() << "QUVServiceBase::startInternalHttpServer: current internal port = " << m_iInternalPort;
    const QHostAddress address(internalListenAddresses());
    // A port outside 1..65535 cannot be listened on; it counts as one failed attempt, like a
    // taken one, instead of being cut down to 16 bits onto some other port.
    auto listenOn = [this, &address](int candidate) {
        return candidate > 0 && candidate <= 65535 && m_internalHttpServer->listen(address, quint16(candidate));
    };
    bool listened = listenOn(m_iInternalPort);
    while (!listened && m_iInternalPort < LastInternalPort) {
        ++m_iInternalPort;
        listened = listenOn(m_iInternalPort);
    }
    const bool listening = listened && m_internalHttpServer->isListening(address);
    port = m_iInternalPort;
    qDebug().noquote() << "QUVServiceBase::startInternalHttpServer: isListening? " + boolText(listening)
                              + ", on internal port = " + QString::number(port);
    return listening;
}

void QUVServiceBase::newInternalRequest(const QHttpRequestHeader &header, const QByteArray &data,
                                        const QString &httpSocketId)
{
    qDebug().noquote() << "QUVServiceBase::newInternalRequest: header=" + loggableHeader(header);
    QHttpResponseHeader responseHeader(404, QString(), 1, 1);
    QByteArray responseData;
    if (!header.value(QStringLiteral("command")).isEmpty()) {
        processInternalCommand(header, data, responseHeader, responseData);
    } else if (header.method().compare(QLatin1String("POST"), Qt::CaseInsensitive) == 0
               && header.value(QStringLiteral("User-Agent")) == QLatin1String("automationclient")
               && data.contains("PluginCommand")) {
        CPluginCommand command;
        // A document that does not parse, or is cut off, may still have yielded a command name;
        // a half-read command is not run.
        if (!command.deserialize(data)) {
            qWarning("QUVServiceBase::newInternalRequest: refused a command document that does not parse");
            responseHeader.setStatusLine(400, QStringLiteral("Bad Request"), 1, 1);
            responseHeader.setContentLength(0);
        } else {
            qDebug().noquote() << "QUVServiceBase::newInternalRequest: command=" + command.command();
            QHttpRequestHeader withCommand(header);
            withCommand.setValue(QStringLiteral("command"), command.command());
            processInternalCommand(withCommand, data, responseHeader, responseData);
        }
    }
    sendInternalResponse(responseHeader, responseData, httpSocketId);
}

void QUVServiceBase::processInternalCommand(const QHttpRequestHeader &header, const QByteArray &data,
                                            QHttpResponseHeader &responseHeader, QByteArray &responseData)
{
    Q_UNUSED(data)
    if (header.value(QStringLiteral("command")) != QLatin1String("ReloadSettings"))
        return;
    reloadSettings();
    responseHeader.setStatusLine(200, QStringLiteral("OK"), 1, 1);
    responseHeader.setContentLength(responseData.size());
}

void QUVServiceBase::sendInternalResponse(const QHttpResponseHeader &header, const QByteArray &qbaData,
                                          const QString &httpSocketId)
{
    if (m_internalHttpServer)
        m_internalHttpServer->sendResponse(header, qbaData, httpSocketId);
}

void QUVServiceBase::internalHttpSocketDisconnected(const QString &httpSocketId)
{
    Q_UNUSED(httpSocketId)
}
