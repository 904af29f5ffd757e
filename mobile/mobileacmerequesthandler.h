#ifndef MOBILEACMEREQUESTHANDLER_H
#define MOBILEACMEREQUESTHANDLER_H

#include "mobilerequesthandler.h"

// The ACME challenge handler (name "acme"). It claims nothing until what it serves is built.
class MobileAcmeRequestHandler : public MobileRequestHandler
{
    Q_OBJECT
public:
    MobileAcmeRequestHandler(MobileProxyServer *server, QObject *parent);

    // The folder the challenge files are served from.
    void setChallengeDirectory(const QString &directory);
    QString challengeDirectory() const;

    bool canHandleRequest(const QHttpRequestHeader &header, const MobileRequestPath &path) override;
    void handleRequest(const QHttpRequestHeader &header, const QByteArray &body, const QString &httpSocketId,
                       MobileRequestPath path) override;

private:
    QString m_challengeDirectory;
};

#endif
