#ifndef MOBILEACMEREQUESTHANDLER_H
#define MOBILEACMEREQUESTHANDLER_H

#include "mobilerequesthandler.h"

// The ACME challenge handler (name "acme"): serves the HTTP-01 token files that the ACME client
// writes below the challenge directory, while a certificate renewal has it switched on.
class MobileAcmeRequestHandler : public MobileRequestHandler
{
    Q_OBJECT
public:
    MobileAcmeRequestHandler(MobileProxyServer *server, QObject *parent);

    static const QString ChallengePrefix;

    // The folder the challenge files are served from.
    void setChallengeDirectory(const QString &directory);
    QString challengeDirectory() const;

    bool canHandleRequest(const QHttpRequestHeader &header, const MobileRequestPath &path) override;
    void handleRequest(const QHttpRequestHeader &header, const QByteArray &body, const QString &httpSocketId,
                       MobileRequestPath path) override;

private:
    // The token file of a decoded request path, empty when the path names no single file
    // inside the challenge directory.
    QString tokenFile(const QString &path) const;

    QString m_challengeDirectory;
};

#endif
