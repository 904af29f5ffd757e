/*
 * Answers requests below "/twofa" with the enrolment page, which puts the link's token into a
 * cookie, or with the result of one of three JSON calls that name the token in "TwoFAId". A call
 * passes answerCall(), findLink() and linkOpen() in that order, and only a link that clears them
 * reaches answerLink(), which sends the expiry, the QR picture or the outcome of confirm(). The
 * database row holds the secret, the expiry and the confirmed flag, while the wrong-code counts
 * and the last accepted periods live in memory and start empty with a new handler. Refusals share
 * one status and text; the log tells the reasons apart.
 */
#include "mobile2farequesthandler.h"

#include "fileio.h"
#include "httpserver.h"
#include "json.h"
#include "mimetype.h"
#include "mobilelog.h"
#include "mobileproxyserver.h"
#include "mobileservice.h"
#include "qrcode.h"
#include "quvsymetriccrypt.h"
#include "quvzlib.h"
#include "totp.h"
#include "webtext.h"

#include <QBuffer>
#include <QDebug>
#include <QImage>
#include <QPainter>
#include <QRegularExpression>
#include <QSqlError>
#include <QSqlQuery>
#include <QUrl>

const QString Mobile2FARequestHandler::Issuer = QStringLiteral("Quv DMS Zarn");

namespace {

const QString CallExpiry = QStringLiteral("/twofa/getTwoFAExpire");
const QString CallQrCode = QStringLiteral("/twofa/getTwoFAQrCode");
const QString CallConfirmation = QStringLiteral("/twofa/checkTwoFaConfirmation");
const QByteArray InvalidLink = QByteArrayLiteral("Link is not valid!");
constexpr int QrSize = 100;

bool isHexToken(const QString &text)
{
    static const QRegularExpression hex(QRegularExpression::anchoredPattern(QStringLiteral("[0-9A-Fa-f]+")));
    return hex.match(text).hasMatch();
}

// The "|"-separated parts of a hexadecimal ciphertext; empty when it does not open under the
// installation's key.
QStringList decipheredParts(const QString &hex)
{
    // QByteArray::fromHex() skips characters that are not hexadecimal, so without this check
    // several different texts would decode to the same bytes. An odd length cannot be whole bytes.
    if (hex.size() % 2 || !isHexToken(hex))
        return QStringList();
    const QByteArray plain = QUVSymetricCrypt::decryptWithKeyFile(QByteArray::fromHex(hex.toLatin1()));
    // Null means the text did not open. An empty but non-null plaintext goes on and gives a list
    // with one empty part.
    if (plain.isNull())
        return QStringList();
    return QString::fromUtf8(plain).split(QLatin1Char('|'));
}

// SQLite hands date-times back as the text they were written as.
QDateTime dateTimeOf(const QVariant &value)
{
    if (value.type() == QVariant::DateTime)
        return value.toDateTime();
    QString text = value.toString();
    // The ISO parser is given "T" between date and time. A text without an offset is read as local
    // time, which fits confirm() writing local time, and one that cannot be parsed gives an
    // invalid date-time, which linkOpen() takes as expired.
    text.replace(QLatin1Char(' '), QLatin1Char('T'));
    return QDateTime::fromString(text, Qt::ISODateWithMs);
}

} // namespace

Mobile2FARequestHandler::Mobile2FARequestHandler(MobileProxyServer *server, QObject *parent)
    : MobileRequestHandler(server, parent)
    , m_clock([] { return QDateTime::currentDateTimeUtc(); })
{
    m_name = QStringLiteral("2FA");
}

void Mobile2FARequestHandler::setClock(const std::function<QDateTime()> &now)
{
    m_clock = now ? now : std::function<QDateTime()>([] { return QDateTime::currentDateTimeUtc(); });
}

bool Mobile2FARequestHandler::canHandleRequest(const QHttpRequestHeader &, const MobileRequestPath &path)
{
    const QString effective = path.effectivePath();
    // The page's script and style sheet are plain files of the resource handler.
    if (effective.startsWith(QLatin1String("/twofa")) && effective != QLatin1String("/twofa/twofa.js")
        && effective != QLatin1String("/twofa/twofa.css"))
        return true;
    qCDebug(lcGateway) << "Mobile2FARequestHandler::canHandleRequest: false";
    return false;
}

void Mobile2FARequestHandler::handleRequest(const QHttpRequestHeader &header, const QByteArray &body,
                                            const QString &httpSocketId, MobileRequestPath path)
{
    const QVariant parsed = JSon::read(body);
    const QVariantMap fields = parsed.type() == QVariant::Map ? parsed.toMap() : QVariantMap();
    const QString raw = header.path();
    Call call = NoCall;
    if (raw == CallExpiry)
        call = Expiry;
    else if (raw == CallQrCode)
        call = QrCodeImage;
    else if (raw == CallConfirmation)
        call = Confirmation;
    // A call without "TwoFAId" is answered with the page; one with an empty "TwoFAId" goes on and
    // is refused in answerCall().
    if (call != NoCall && fields.contains(QStringLiteral("TwoFAId")))
        answerCall(call, fields, httpSocketId);
    else
        sendPage(header, httpSocketId, path);
}

void Mobile2FARequestHandler::sendPage(const QHttpRequestHeader &header, const QString &httpSocketId,
                                       MobileRequestPath path)
{
    MobileProxyServer *gateway = server();
    path.changeEffectivePath(QStringLiteral("/twofa/index.html"));
    gateway->resolvePath(path, httpSocketId, header);
    const QString resolved = path.effectivePath();
    QByteArray content = fileReadAll(resolved);
    content.replace("[QUVCLIENT_VERSION_STRING]", QUrl::toPercentEncoding(QStringLiteral("2.0")));
    if (!path.connectionId().isEmpty())
        content.replace("//CUSTOM_SCRIPT", "g_connectionId=" + WebText::scriptString(path.connectionId()) + ";");
    if (content.isEmpty()) {
        gateway->notFoundResponse(httpSocketId, true);
        return;
    }
    QString location = resolved;
    if (location.startsWith(QLatin1Char(':')))
        location.remove(0, 1);
    if (!location.startsWith(QLatin1Char('/')))
        location.prepend(QLatin1Char('/'));

    // The link's token goes into the cookie only when it looks like one: the path is the
    // client's text, and a cookie must not carry attributes of its choosing.
    QString token = header.path().mid(7);
    // mid(7) drops "/twofa/": "/twofa/1a2b" gives "1a2b", while "/twofa/index.html" leaves a text
    // with other letters and ends as an empty cookie value.
    if (!isHexToken(token))
        token.clear();
    QString cookie = QStringLiteral("TwoFAId=") + token + QStringLiteral("; HttpOnly; SameSite=Strict");
    // Browsers turn down a Secure cookie that arrives over plain HTTP, so the attribute is added
    // on TLS connections only.
    if (gateway->httpServer() && gateway->httpServer()->isSslConnection(httpSocketId))
        cookie += QStringLiteral("; Secure");

    QHttpResponseHeader response(200, QString(), 1, 1);
    response.setValue(QStringLiteral("Server"), QStringLiteral("MobileService"));
    response.setValue(QStringLiteral("Set-Cookie"), cookie);
    response.setValue(QStringLiteral("Content-Location"), location);
    if (header.value(QStringLiteral("Accept-Encoding")).contains(QLatin1String("deflate"))) {
        content = QUVZlib::deflate(content);
        response.setValue(QStringLiteral("Content-Encoding"), QStringLiteral("deflate"));
    }
    response.setValue(QStringLiteral("Content-Length"), QString::number(content.size()));
    response.setValue(QStringLiteral("Content-Type"), MimeType::mimeFromFileName(resolved));
    // The answer carries one link's token and perhaps one connection's id, so no cache may hand it
    // to another client.
    response.setValue(QStringLiteral("Cache-Control"),
                      QStringLiteral("no-store, no-cache, max-age=0, must-revalidate, proxy-revalidate"));
    emit sendResponse(response, content, httpSocketId);
}

void Mobile2FARequestHandler::sendAnswer(int status, const QByteArray &body, const QString &httpSocketId)
{
    QHttpResponseHeader response(status, QString(), 1, 1);
    response.setValue(QStringLiteral("Server"), QStringLiteral("MobileService"));
    emit sendResponse(response, body, httpSocketId);
}

void Mobile2FARequestHandler::refuse(const QString &httpSocketId)
{
    sendAnswer(499, InvalidLink, httpSocketId);
}

// Neither the token, nor the code, nor the secret reaches the log: each would open the
// enrolment to whoever reads it.
void Mobile2FARequestHandler::answerCall(Call call, const QVariantMap &fields, const QString &httpSocketId)
{
    const QString token = fields.value(QStringLiteral("TwoFAId")).toString();
    const QString code = fields.value(QStringLiteral("code")).toString();
    if (token.isEmpty()) {
        qCWarning(lcGateway) << "Mobile2FARequestHandler::handleRequest(): Empty TwoFAId!";
        refuse(httpSocketId);
        return;
    }
    Link link;
    // Hexadecimal decodes alike in either case, so "AB" and "ab" are one link; a lower-case key
    // keeps its wrong codes in one count.
    link.tokenKey = token.toLower();
    // Checked before any decryption or query. value() gives 0 for a link without wrong codes;
    // after the fifth one the count is 5 and every call for the link is refused, the expiry and
    // the picture included.
    if (m_wrongCodes.value(link.tokenKey) >= MaxWrongCodes) {
        qCWarning(lcGateway) << "Mobile2FARequestHandler::handleRequest: too many wrong codes for this link";
        refuse(httpSocketId);
        return;
    }
    if (call == Confirmation && code.isEmpty())
        qCWarning(lcGateway) << "Mobile2FARequestHandler::handleRequest: checkTwoFaConfirmation(): code is empty!";

    if (!findLink(token, link)) {
        refuse(httpSocketId);
        return;
    }
    // Read once, so the expiry check, the code check and the stored time all use the same moment.
    const QDateTime now = m_clock();
    if (!linkOpen(link, now)) {
        refuse(httpSocketId);
        return;
    }
    answerLink(call, link, code, now, httpSocketId);
}

bool Mobile2FARequestHandler::findLink(const QString &token, Link &link)
{
    const QStringList tokenParts = decipheredParts(token);
    // value(0) is an empty string when nothing was deciphered, and the query is then left out. An
    // absent row shows as a map without "twoFASecret".
    link.userId = tokenParts.value(0);
    link.user = tokenParts.isEmpty() ? QVariantMap() : getUserTwoFAData(link.userId);
    if (!link.user.contains(QStringLiteral("twoFASecret"))) {
        qCWarning(lcGateway) << "Mobile2FARequestHandler::handleRequest: getTwoFAExpire(): user not found";
        return false;
    }
    const QStringList secretParts = decipheredParts(link.user.value(QStringLiteral("twoFASecret")).toString());
    // The secret is bound to its user by the id inside it: a ciphertext copied from another user's
    // row opens but names the wrong id. For user 7, "7|ABC" passes and "8|ABC" does not.
    if (secretParts.isEmpty() || secretParts.first() != link.userId) {
        qCWarning(lcGateway) << "Mobile2FARequestHandler::handleRequest: UserId not valid!";
        return false;
    }
    link.secret = secretParts.value(1);
    if (link.secret.isEmpty()) {
        qCWarning(lcGateway) << "Mobile2FARequestHandler::handleRequest: the stored secret holds no code secret";
        return false;
    }
    link.expires = link.user.value(QStringLiteral("twoFAExpires")).toDateTime();
    return true;
}

// A link past its time or already used has its wrong codes forgotten: it never works again.
bool Mobile2FARequestHandler::linkOpen(const Link &link, const QDateTime &now)
{
    // An unreadable expiry counts as expired. With the margin of 60 seconds, a link that ends in
    // 61 seconds is open and one that ends in 60 is not.
    if (!link.expires.isValid() || now.secsTo(link.expires) <= ExpiryMarginSecs) {
        qCWarning(lcGateway).noquote() << "Mobile2FARequestHandler::handleRequest: getTwoFAExpire(): UTC LINK EXPIRED="
                + link.expires.toUTC().toString(Qt::ISODate);
        m_wrongCodes.remove(link.tokenKey);
        return false;
    }
    if (link.user.value(QStringLiteral("twoFAConfirmed")).toBool()) {
        qCWarning(lcGateway) << "Mobile2FARequestHandler::handleRequest: Code is confirmed";
        m_wrongCodes.remove(link.tokenKey);
        return false;
    }
    return true;
}

void Mobile2FARequestHandler::answerLink(Call call, const Link &link, const QString &code, const QDateTime &now,
                                         const QString &httpSocketId)
{
    switch (call) {
    case QrCodeImage: {
        const QByteArray png = qrCodePng(enrolmentUri(link.user.value(QStringLiteral("username")).toString(), link.secret));
        if (png.isEmpty()) {
            qCWarning(lcGateway) << "Mobile2FARequestHandler::handleRequest: getTwoFAQrCode(): no picture could be made";
            refuse(httpSocketId);
            return;
        }
        sendAnswer(200, png, httpSocketId);
        return;
    }
    case Expiry:
        sendAnswer(200, link.expires.toString(Qt::TextDate).toUtf8(), httpSocketId);
        return;
    case Confirmation: {
        bool right = false;
        // Three outcomes: a right code that was stored gets the text, a wrong code gets 200 with
        // an empty body, and a right code whose row was not written is refused.
        if (confirm(link.userId, link.tokenKey, link.secret, code, now, &right))
            sendAnswer(200, QByteArrayLiteral("twoFA code is valid!"), httpSocketId);
        else if (!right)
            sendAnswer(200, QByteArray(), httpSocketId);
        else
            refuse(httpSocketId);
        return;
    }
    case NoCall:
        break;
    }
}

// True when the code was right and the row now says so; right tells a wrong code from a
// right one whose row could not be written.
bool Mobile2FARequestHandler::confirm(const QString &userId, const QString &tokenKey, const QString &secret,
                                      const QString &code, const QDateTime &now, bool *right)
{
    // step receives the period the code belongs to. The 30-second period, SHA-256 and 6 digits
    // have to match what enrolmentUri() tells the app, or its codes would not fit.
    qint64 step = -1;
    *right = TOTP(30, TOTP::SHA256, 6).validate(secret, code, now.toSecsSinceEpoch(), &step);
    // A code seen once may have been seen by someone else as well: one use per period.
    const auto last = m_lastAcceptedStep.constFind(userId);
    // Kept by user, not by link, so a second link does not let the same code through again. After
    // step 100 was accepted, a code of step 99 or 100 fails and one of 101 passes.
    if (*right && last != m_lastAcceptedStep.constEnd() && step <= last.value()) {
        qCWarning(lcGateway) << "Mobile2FARequestHandler::handleRequest: a code of a period already used";
        *right = false;
    }
    if (!*right) {
        qCWarning(lcGateway) << "Mobile2FARequestHandler::handleRequest: wrong code";
        // operator[] starts a new link at 0. A repeated code counts as a wrong one too, since
        // right was cleared above.
        ++m_wrongCodes[tokenKey];
        return false;
    }
    MobileService *service = server()->mobileService();
    QSqlQuery update(service ? service->globalDatabase() : QSqlDatabase());
    update.prepare(QStringLiteral("UPDATE quv_users_ex SET twofa_expires = ?, twofa_confirmed = ? WHERE user_id = ?"));
    // The expiry is set to this moment, so the link is closed by its time as well as by the flag.
    update.addBindValue(now.toLocalTime());
    update.addBindValue(1);
    update.addBindValue(userId);
    // An update that matches no row still succeeds in SQL, so the row count is tested too: it is 0
    // when the user's row has gone and -1 when the driver cannot tell.
    if (!update.exec() || update.numRowsAffected() < 1) {
        qCWarning(lcGateway).noquote() << "Mobile2FARequestHandler::handleRequest: checkTwoFaConfirmation(): Error setting 2faConfirmed! "
                + update.lastError().text();
        return false;
    }
    // Recorded only after the row was written, so a failed update does not mark the code's period
    // as used.
    m_lastAcceptedStep.insert(userId, step);
    m_wrongCodes.remove(tokenKey);
    return true;
}

QVariantMap Mobile2FARequestHandler::getUserTwoFAData(const QString &userId)
{
    MobileService *service = server()->mobileService();
    // Without a service the query gets an invalid database, exec() fails and the empty map is
    // returned.
    QSqlQuery query(service ? service->globalDatabase() : QSqlDatabase());
    query.setForwardOnly(true);
    query.prepare(QStringLiteral("SELECT user_name, twofa_secret, twofa_expires, twofa_confirmed FROM quv_users_ex "
                                 "WHERE user_id = ?"));
    query.addBindValue(userId);
    if (!query.exec()) {
        qCWarning(lcGateway).noquote() << "Mobile2FARequestHandler::handleRequest: checkTwoFaConfirmation(): UserId not valid! "
                + query.lastError().text();
        return QVariantMap();
    }
    if (!query.next())
        return QVariantMap();
    return {{QStringLiteral("username"), query.value(0).toString()},
            {QStringLiteral("twoFASecret"), query.value(1).toString()},
            {QStringLiteral("twoFAExpires"), dateTimeOf(query.value(2))},
            {QStringLiteral("twoFAConfirmed"), query.value(3).toInt() != 0}};
}

QString Mobile2FARequestHandler::enrolmentUri(const QString &userName, const QString &secret)
{
    // Blanks or "&" in a user name would otherwise break the link or add parameters to it.
    return QStringLiteral("otpauth://totp/") + QString::fromLatin1(QUrl::toPercentEncoding(userName))
        + QStringLiteral("?secret=") + secret + QStringLiteral("&issuer=")
        + QString::fromLatin1(QUrl::toPercentEncoding(Issuer)) + QStringLiteral("&algorithm=SHA256&digits=6&period=30");
}

QByteArray Mobile2FARequestHandler::qrCodePng(const QString &uri)
{
    QImage image(QrSize, QrSize, QImage::Format_RGB32);
    // QImage starts with undefined pixels, so the white background has to be painted first.
    image.fill(Qt::white);
    QPainter painter(&image);
    const bool drawn = QrCode::print(&painter, QRectF(0, 0, QrSize, QrSize), uri, QrCode::ErrorCorrectionLevel(2));
    painter.end();
    QByteArray png;
    QBuffer buffer(&png);
    // Black and white only: one bit a pixel makes the file a fifth of the size and spares most
    // of the compression work.
    if (!drawn || !buffer.open(QIODevice::WriteOnly)
        || !image.convertToFormat(QImage::Format_Mono, Qt::ThresholdDither).save(&buffer, "PNG"))
        return QByteArray();
    return png;
}
