// The internal HTTP control channel of QUVServiceBase: where it listens, and the one command
// every service answers there.
#include "quvservicebase.h"

#include "cplugincommand.h"
#include "httpserver.h"
#include "inisettingsex.h"
#include "qhttprequestheader.h"
#include "qhttpresponseheader.h"
#include "secretfile.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QtDebug>

#include <openssl/crypto.h>
#include <openssl/rand.h>

namespace {

// A container publishes exactly this port; nothing else is tried there.
const int DockerPort = 7000;
const int DefaultInternalPort = 7000;
const int LastInternalPort = 10000;
// The channel's token: 32 random bytes as 64 hex digits, in a file of the data folder.
const char InternalTokenFileName[] = "internalchannel.token";
const char InternalTokenHeaderName[] = "Quv-Internal-Token";
const int InternalTokenBytes = 32;

QString boolText(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

// The header as text for the log, with the values of credential headers left out: the channel
// is reachable by every local program and some of them send their session with each request.
QString loggableHeader(const QHttpRequestHeader &header)
{
    static const QRegularExpression secret(
        QStringLiteral("^((?:authorization|proxy-authorization|cookie|set-cookie|quv-internal-token)[ \\t]*:)[^\\r\\n]*"),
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
    // A value that is no port ends the start before the channel is opened (applyServiceSettings);
    // one past the last port is still kept as it is, so that no port is tried for it.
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
        // Every request passes the token check first, also in services that handle requests
        // their own way.
        connect(m_internalHttpServer, &HttpServer::newRequest, this, &QUVServiceBase::receiveInternalRequest);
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
        requireInternalToken(true);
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
    requireInternalToken(!address.isLoopback());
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

QString QUVServiceBase::internalTokenFile() const
{
    return dataDir() + QLatin1Char('/') + QLatin1String(InternalTokenFileName);
}

QString QUVServiceBase::internalTokenHeader()
{
    return QString::fromLatin1(InternalTokenHeaderName);
}

void QUVServiceBase::requireInternalToken(bool required)
{
    m_bInternalTokenRequired = required;
    if (!required || !m_internalToken.isEmpty())
        return;
    const QString path = internalTokenFile();
    QByteArray content;
    QString error;
    SecretFile::Status status = SecretFile::read(path, &content, &error);
    if (status == SecretFile::Missing) {
        unsigned char random[InternalTokenBytes];
        QDir().mkpath(QFileInfo(path).absolutePath());
        if (RAND_bytes(random, InternalTokenBytes) == 1
            && SecretFile::create(path, QByteArray(reinterpret_cast<const char *>(random), InternalTokenBytes).toHex(), &error))
            qInfo().noquote() << "QUVServiceBase::startInternalHttpServer: new token file " + path;
        // Made by us or, at the same moment, by another program of the installation.
        status = SecretFile::read(path, &content, &error);
    }
    content = content.trimmed();
    if (status != SecretFile::Ok || content.size() < InternalTokenBytes) {
        // Without a token nobody can be told from anybody: every request is refused.
        qWarning().noquote() << "QUVServiceBase::startInternalHttpServer: no usable token in " + path
                                    + (error.isEmpty() ? QString() : QStringLiteral(": ") + error)
                                    + "; every request is refused";
        return;
    }
    m_internalToken = content;
    qInfo().noquote() << "QUVServiceBase::startInternalHttpServer: the channel listens beyond loopback; every request "
                         "must carry the token of " + path + " in the header " + internalTokenHeader();
}

bool QUVServiceBase::internalRequestAuthorized(const QHttpRequestHeader &header) const
{
    if (!m_bInternalTokenRequired)
        return true;
    const QByteArray given = header.value(internalTokenHeader()).trimmed().toLatin1();
    // The token's length is no secret (always 64 digits); its content is compared in
    // constant time.
    return !m_internalToken.isEmpty() && given.size() == m_internalToken.size()
        && CRYPTO_memcmp(given.constData(), m_internalToken.constData(), size_t(given.size())) == 0;
}

void QUVServiceBase::receiveInternalRequest(const QHttpRequestHeader &header, const QByteArray &data,
                                            const QString &httpSocketId)
{
    if (internalRequestAuthorized(header)) {
        newInternalRequest(header, data, httpSocketId);
        return;
    }
    qWarning().noquote() << "QUVServiceBase::newInternalRequest: refused without a valid token: "
                                + header.method() + QLatin1Char(' ') + header.path();
    QHttpResponseHeader refused(401, QStringLiteral("Unauthorized"), 1, 1);
    refused.setContentLength(0);
    sendInternalResponse(refused, QByteArray(), httpSocketId);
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
