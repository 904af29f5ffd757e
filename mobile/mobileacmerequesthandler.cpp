/*
 * Answers ACME HTTP-01 requests with the token files below a configured challenge directory.
 * canHandleRequest() claims GET requests by the challenge prefix; handleRequest() then lets
 * tokenFile() decide which file, if any, the path may name, and sends it or a not-found answer.
 * The directory has to be set before anything is served: while it is empty, tokenFile() finds
 * nothing.
 */
#include "mobileacmerequesthandler.h"

#include "mimetype.h"
#include "mobilelog.h"
#include "mobileproxyserver.h"
#include "quvzlib.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

const QString MobileAcmeRequestHandler::ChallengePrefix = QStringLiteral("/.well-known/acme-challenge/");

MobileAcmeRequestHandler::MobileAcmeRequestHandler(MobileProxyServer *server, QObject *parent)
    : MobileRequestHandler(server, parent)
{
    m_name = QStringLiteral("acme");
}

void MobileAcmeRequestHandler::setChallengeDirectory(const QString &directory)
{
    m_challengeDirectory = directory;
}

QString MobileAcmeRequestHandler::challengeDirectory() const
{
    return m_challengeDirectory;
}

bool MobileAcmeRequestHandler::canHandleRequest(const QHttpRequestHeader &header, const MobileRequestPath &)
{
    // The ACME server asks at the root of the host name: behind a root path the gateway is
    // not the one it validates.
    if (server() && !server()->rootPath().isEmpty())
        return false;
    return header.method().compare(QLatin1String("GET"), Qt::CaseInsensitive) == 0
        && header.path().startsWith(ChallengePrefix);
}

QString MobileAcmeRequestHandler::tokenFile(const QString &path) const
{
    if (m_challengeDirectory.isEmpty() || !path.startsWith(ChallengePrefix))
        return QString();
    const QString token = path.mid(ChallengePrefix.size());
    // The token has to be one plain file name: a separator or a dot entry would lead out of the
    // token folder.
    if (token.isEmpty() || token.contains(QLatin1Char('/')) || token.contains(QLatin1Char('\\'))
        || token == QLatin1String(".") || token == QLatin1String(".."))
        return QString();
    // path starts with "/", so it is appended as it stands: "/srv/acme" and the token "abc" give
    // "/srv/acme/.well-known/acme-challenge/abc".
    const QString file = m_challengeDirectory + path;
    // Through links as well: the keys of the renewal lie in the same directory, so nothing but
    // the token folder itself is ever served.
    const QString root = QFileInfo(m_challengeDirectory + ChallengePrefix).canonicalFilePath();
    // canonicalFilePath() is empty for a path that does not exist, so a missing folder or file
    // ends here as well. The slash after root matters: without it a sibling folder such as
    // "acme-challenge-old" would pass the prefix test.
    const QString real = QFileInfo(file).canonicalFilePath();
    if (root.isEmpty() || real.isEmpty() || !real.startsWith(root + QLatin1Char('/')) || !QFileInfo(real).isFile())
        return QString();
    return file;
}

void MobileAcmeRequestHandler::handleRequest(const QHttpRequestHeader &header, const QByteArray &,
                                             const QString &httpSocketId, MobileRequestPath path)
{
    qCDebug(lcGateway).noquote() << "MobileAcmeRequestHandler::handleRequest: " + path.originalPath();
    const QString file = tokenFile(path.originalPath());
    if (file.isEmpty()) {
        server()->notFoundResponse(httpSocketId, true);
        return;
    }
    QByteArray body;
    QFile in(file);
    if (in.open(QIODevice::ReadOnly))
        body = in.readAll();
    QHttpResponseHeader response(200, QString(), 1, 1);
    response.setValue(QStringLiteral("Server"), QStringLiteral("MobileService"));
    response.setValue(QStringLiteral("Content-Location"), file);
    // An empty body is sent as it is, without an encoding header.
    if (!body.isEmpty() && header.value(QStringLiteral("Accept-Encoding")).contains(QLatin1String("deflate"))) {
        body = QUVZlib::deflate(body);
        response.setValue(QStringLiteral("Content-Encoding"), QStringLiteral("deflate"));
        qCDebug(lcGateway) << "MobileAcmeRequestHandler::handleRequest: deflate";
    }
    // Counted after deflate, so that it matches the bytes really sent.
    response.setValue(QStringLiteral("Content-Length"), QString::number(body.size()));
    response.setValue(QStringLiteral("Content-Type"), MimeType::mimeFromFileName(file));
    qCDebug(lcGateway).noquote() << "MobileAcmeRequestHandler::handleRequest: sendResponse " + m_challengeDirectory
            + ", size=" + QString::number(body.size());
    emit sendResponse(response, body, httpSocketId);
}
