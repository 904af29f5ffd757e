#ifndef MOBILE2FAREQUESTHANDLER_H
#define MOBILE2FAREQUESTHANDLER_H

#include "mobilerequesthandler.h"

#include <QDateTime>
#include <QHash>
#include <QVariantMap>

#include <functional>

// The two-factor enrolment handler (name "2FA"): the page behind an enrolment link
// "/twofa/<token>" and its three calls (the link's expiry, the QR code of the secret, the
// confirmation by a first code), which mark the user's second factor as confirmed.
//
// The token and the stored secret are hexadecimal ciphertexts of "|"-separated text, user id
// first, made by whoever issues the links under the installation's cipher key.
class Mobile2FARequestHandler : public MobileRequestHandler
{
    Q_OBJECT
public:
    Mobile2FARequestHandler(MobileProxyServer *server, QObject *parent);

    // Wrong codes a link takes before it answers as invalid; a new link starts afresh.
    static constexpr int MaxWrongCodes = 5;
    // A link stops working this long before its stored expiry, so that the page's countdown
    // never shows time in which the calls already fail.
    static constexpr int ExpiryMarginSecs = 60;
    static const QString Issuer;

    bool canHandleRequest(const QHttpRequestHeader &header, const MobileRequestPath &path) override;
    void handleRequest(const QHttpRequestHeader &header, const QByteArray &body, const QString &httpSocketId,
                       MobileRequestPath path) override;

    // The user's row: "username", "twoFASecret", "twoFAExpires", "twoFAConfirmed"; empty when
    // there is none or the query failed.
    QVariantMap getUserTwoFAData(const QString &userId);

    // The clock (UTC) links expire by and codes are checked at; the system clock unless set.
    void setClock(const std::function<QDateTime()> &now);

    // The link an authenticator app takes the secret from; label and issuer percent-encoded.
    static QString enrolmentUri(const QString &userName, const QString &secret);
    // The QR code of the link as a 100 x 100 PNG picture; empty when it cannot be drawn.
    static QByteArray qrCodePng(const QString &uri);

private:
    enum Call { NoCall, Expiry, QrCodeImage, Confirmation };
    void sendPage(const QHttpRequestHeader &header, const QString &httpSocketId, MobileRequestPath path);
    void answerCall(Call call, const QVariantMap &fields, const QString &httpSocketId);
    // What a token leads to once deciphered and matched to its user's row.
    struct Link
    {
        QString userId;
        QString tokenKey;
        QString secret;
        QVariantMap user;
        QDateTime expires;
    };
    bool findLink(const QString &token, Link &link);
    bool linkOpen(const Link &link, const QDateTime &now);
    void answerLink(Call call, const Link &link, const QString &code, const QDateTime &now, const QString &httpSocketId);
    bool confirm(const QString &userId, const QString &tokenKey, const QString &secret, const QString &code,
                 const QDateTime &now, bool *right);
    void sendAnswer(int status, const QByteArray &body, const QString &httpSocketId);
    void refuse(const QString &httpSocketId);

    std::function<QDateTime()> m_clock;
    // Wrong codes so far by link (token in lower case); only links that passed every check.
    QHash<QString, int> m_wrongCodes;
    // By user: the period of the last code accepted, which no code of that period or earlier
    // passes again.
    QHash<QString, qint64> m_lastAcceptedStep;
};

#endif
