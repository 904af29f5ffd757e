/*
 * Sends mail for messaging accounts through Smtp clients set up from the account's settings map.
 * Queued sends share one long-lived client per distinct connection and report their outcome by
 * signals, while blocking sends and connection tests use a client of their own and return the
 * outcome. Passwords and tokens are deciphered just before they reach a client. A token that a
 * client renews goes back enciphered to the accounts concerned, or in clear to the editor during a
 * test.
 */
#include "emailmessagingplugin.h"

#include "message.h"
#include "quvsymetriccrypt.h"
#include "smtp.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDataStream>
#include <QtDebug>

#include <memory>

namespace {

// The settings handed to the client as authentication options, which also count in
// connectionKey(). A new option that affects the login belongs here, or accounts differing only in
// it would share a client.
const char *const OAuthKeys[] = {"token_url", "client_id", "code", "scope", "access_token", "refresh_token", "token_type"};

// Gives the free functions here the translation context of the class.
QString tr(const char *key)
{
    return QCoreApplication::translate("EmailMessagingPlugin", key);
}

// Describes one settings field as a list of key, caption and type, with the options as a fourth
// element only when there are some. So field("host", "SMTP_SERVER", 0) has three elements.
QVariantList field(const char *key, const char *caption, int type, const QVariantMap &options = QVariantMap())
{
    QVariantList entry{QString::fromLatin1(key), tr(caption), type};
    if (!options.isEmpty())
        entry.append(options);
    return entry;
}

// Reverses the stored form: base64 is decoded first, then the bytes are deciphered.
QString clearPassword(const QVariantMap &settings)
{
    const QByteArray enciphered = QByteArray::fromBase64(settings.value(QStringLiteral("password")).toByteArray());
    const QByteArray clear = QUVSymetricCrypt::decrypt(enciphered, QByteArray());
    // The text ends at the first zero byte, so the bytes "abc\0\0" give "abc"; without the cut the
    // zeros would become part of the password.
    const int end = clear.indexOf('\0');
    return QString::fromUtf8(end < 0 ? clear : clear.left(end));
}

// Tokens that a send renewed are stored enciphered like the password; tokens that the editor
// stored in clear are still read as they are (the cipher authenticates, so clear text never
// passes for enciphered).
bool isStoredEnciphered(const char *key)
{
    return qstrcmp(key, "access_token") == 0 || qstrcmp(key, "refresh_token") == 0;
}

// Gives a token in clear whichever way it was stored. Keys that are not stored enciphered, and
// absent values, pass through unchanged.
QVariant clearToken(const QVariantMap &settings, const char *key)
{
    const QVariant value = settings.value(QLatin1String(key));
    if (!isStoredEnciphered(key) || !value.isValid())
        return value;
    const QByteArray clear = QUVSymetricCrypt::decrypt(QByteArray::fromBase64(value.toByteArray()), QByteArray());
    // A null result means the value could not be deciphered and is taken as clear text. The test
    // is for null, not empty, so that an enciphered empty token reads as empty.
    return clear.isNull() ? value : QVariant(QString::fromUtf8(clear));
}

// The counterpart of clearToken(): enciphers first, then encodes as base64 so that the bytes fit
// into a text setting.
QVariant storedToken(const QString &token)
{
    return QString::fromLatin1(QUVSymetricCrypt::encrypt(token.toUtf8(), QByteArray()).toBase64());
}

Message mailFrom(const QVariantMap &msg, const QVariantMap &settings)
{
    Message mail;
    mail.fromMap(msg);
    // Set after fromMap(), so that the sender comes from the account's settings.
    mail.setFrom(settings.value(QStringLiteral("from")).toString(), true);
    return mail;
}

// What identifies an account's mail connection; the "from" address is per message. The
// password counts in clear: its stored form changes with every time it is enciphered.
QByteArray connectionKey(const QVariantMap &settings)
{
    QByteArray bytes;
    // The stream writes each text with its length, so "ab" followed by "c" and "a" followed by
    // "bc" give different bytes.
    QDataStream out(&bytes, QIODevice::WriteOnly);
    out << clearPassword(settings);
    for (const char *key : {"host", "username", "auth", "ssl", "timeout"})
        out << settings.value(QLatin1String(key)).toString();
    // Tokens count in clear too, so enciphering a token anew does not change the key, but a
    // renewed token does.
    for (const char *key : OAuthKeys)
        out << clearToken(settings, key).toString();
    // Hashing keeps the clear password and tokens out of the map key.
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256);
}

// The message map without its content: the body and attachments stay out of the log.
QString describe(const QVariantMap &msg)
{
    return QStringLiteral("to=") + msg.value(QStringLiteral("to")).toString() + QStringLiteral(", subject=")
           + msg.value(QStringLiteral("subject")).toString() + QStringLiteral(", body size=")
           + QString::number(msg.value(QStringLiteral("body")).toString().size()) + QStringLiteral(", attachments=")
           + QString::number(msg.value(QStringLiteral("attachments")).toList().size());
}

} // namespace

// Declares what the plug-in can send and the fields of its account settings. Each field key must
// match the name under which the functions here read the setting. Captions are translated at
// construction, so a language change after that does not reach them.
EmailMessagingPlugin::EmailMessagingPlugin(QObject *parent)
    : ScriptMessagingPlugin(parent)
{
    setName(pluginName());
    setCaption(QStringLiteral("Email Messaging"));
    setCanTestConnection(true);
    setMessageParts(MessagingPlugin::Subject | MessagingPlugin::RichTextBody);
    setExtendedMessageParts(MessagingPlugin::Subject | MessagingPlugin::Cc | MessagingPlugin::Bcc
                            | MessagingPlugin::RichTextBody | MessagingPlugin::Attachments);

    // Pairs of shown label and stored value. The first pair stores an invalid value, which
    // initSmtp() reads as an empty text.
    const QVariantList authItems{QVariantList{QString(), QVariant()},
                                 QVariantList{QStringLiteral("Plain"), QStringLiteral("plain")},
                                 QVariantList{QStringLiteral("Login"), QStringLiteral("login")},
                                 QVariantList{QStringLiteral("CramMD5"), QStringLiteral("crammd5")},
                                 QVariantList{QStringLiteral("XOAuth2"), QStringLiteral("xoauth2")}};
    const QVariantMap hidden{{QStringLiteral("echoMode"), QStringLiteral("password")}};
    const QVariantMap readOnly{{QStringLiteral("readOnly"), true}};
    // The option maps are built by copying and extending, so a change to "hidden" also reaches the
    // read-only fields, the code and the password.
    QVariantMap hiddenReadOnly = hidden;
    hiddenReadOnly.insert(QStringLiteral("readOnly"), true);
    QVariantMap code = hiddenReadOnly;
    code.insert(QStringLiteral("encrypted"), false);
    QVariantMap password = hidden;
    // Must agree with clearPassword(), which expects the password in its enciphered form.
    password.insert(QStringLiteral("encrypted"), true);

    const QVariantList fields{
        field("from", "SENDER_EMAIL_ADDRESS", 0),
        field("host", "SMTP_SERVER", 0),
        field("auth", "AUTHENTICATION", 6, {{QStringLiteral("items"), authItems}}),
        field("ssl", "SSL", 5, {{QStringLiteral("labelPosition"), QStringLiteral("left")}}),
        field("username", "USER_NAME", 0),
        field("password", "PASSWORD", 0, password),
        field("token_url", "TOKEN_URL", 0),
        field("authorization_url", "AUTHORIZATION_URL", 0),
        field("client_id", "CLIENT_ID", 0),
        field("scope", "SCOPE", 0),
        field("code", "CODE", 0, code),
        field("access_token", "ACCESS_TOKEN", 0, hiddenReadOnly),
        field("refresh_token", "REFRESH_TOKEN", 0, hiddenReadOnly),
        field("token_type", "TOKEN_TYPE", 0, readOnly),
        field("timeout", "SMTP_TIMEOUT", 3,
              {{QStringLiteral("min"), 0},
               {QStringLiteral("default"), 0},
               //: Milliseconds to wait for an answer of the SMTP server (0: wait without limit)
               {QStringLiteral("toolTip"), tr("NUMBER_OF_MILISECONDS_TO_WAIT_FOR_ANSWER_FROM_SMTP_SERVER_0_TO_WAIT_INDEFINITE")}}),
    };
    setAccountSettingsDefinition({QVariantMap{{QStringLiteral("fields"), fields}}});
}

EmailMessagingPlugin::~EmailMessagingPlugin() = default;

QString EmailMessagingPlugin::pluginName()
{
    return QStringLiteral("emailmessagingplugin");
}

// Sets up everything but the timeout, which the callers give in their own way: as an argument of
// the blocking calls, or through setTimeout() for a shared client.
void EmailMessagingPlugin::initSmtp(Smtp *smtp, const QVariantMap &settings)
{
    smtp->setMailServer(settings.value(QStringLiteral("host")).toString());
    smtp->setUserName(settings.value(QStringLiteral("username")).toString());
    smtp->setPassword(clearPassword(settings));
    smtp->setAuthentication(settings.value(QStringLiteral("auth")).toString());
    smtp->setUseSSL(settings.value(QStringLiteral("ssl")).toBool());
    QVariantMap options;
    // An absent setting is inserted as an invalid value, so the options hold an entry for each
    // key.
    for (const char *key : OAuthKeys)
        options.insert(QLatin1String(key), clearToken(settings, key));
    smtp->setAuthenticationOptions(options);
}

// Tests the settings passed in, which need not be stored yet, and not those of the current
// account. Returns true or an error text; the caller must look at the type, because a non-empty
// text usually converts to true as well.
QVariant EmailMessagingPlugin::testConnection(const QVariantMap &settings, QObject *editor)
{
    Smtp smtp;
    initSmtp(&smtp, settings);
    smtp.setLogTraffic(true);
    smtp.setDebug(true);
    // A token obtained during the test lands in the editor's field and is stored with the
    // account when the user saves it.
    auto handBack = [editor](const char *logText, const char *key, const QString &token) {
        qDebug().noquote() << QLatin1String(logText) + QString::number(token.size());
        if (editor)
            QMetaObject::invokeMethod(editor, "setValue", Q_ARG(QString, QLatin1String(key)), Q_ARG(QVariant, token));
    };
    connect(&smtp, &Smtp::accessTokenChanged, this, [handBack](const QString &token) {
        handBack("EmailMessagingPlugin::testConnection: accessTokenChanged: size=", "access_token", token);
    });
    connect(&smtp, &Smtp::refreshTokenChanged, this, [handBack](const QString &token) {
        handBack("EmailMessagingPlugin::testConnection: refreshTokenChanged: size=", "refresh_token", token);
    });
    QVariant result;
    if (smtp.testConnection(settings.value(QStringLiteral("timeout")).toInt())) {
        result = true;
    } else {
        QString text = smtp.errorString();
        // Adds the detail in brackets, giving "text (detail)", or just the text when there is no
        // detail.
        if (!smtp.errorMessage().isEmpty())
            text += QStringLiteral(" (") + smtp.errorMessage() + QLatin1Char(')');
        result = text;
    }
    smtp.setDebug(false);
    return result;
}

// Finds or creates the client for these connection settings. The plug-in is the parent and so owns
// it.
Smtp *EmailMessagingPlugin::mailClient(const QVariantMap &settings)
{
    const QByteArray key = connectionKey(settings);
    Smtp *smtp = m_clients.value(key);
    // Returning here also keeps the signals from being connected twice, which would report each
    // message twice.
    if (smtp)
        return smtp;
    smtp = new Smtp(this);
    initSmtp(smtp, settings);
    smtp->setTimeout(settings.value(QStringLiteral("timeout")).toInt());
    connect(smtp, &Smtp::status, this, &EmailMessagingPlugin::smtpStatus);
    connect(smtp, &Smtp::error, this, &EmailMessagingPlugin::smtpError);
    connect(smtp, &Smtp::accessTokenChanged, this, &EmailMessagingPlugin::smtpAccessTokenChanged);
    connect(smtp, &Smtp::refreshTokenChanged, this, &EmailMessagingPlugin::smtpRefreshTokenChanged);
    m_clients.insert(key, smtp);
    return smtp;
}

// Announces a renewed token in its stored form; saving it is up to the receiver of the signal.
// Without an account id there is nothing to store it under.
void EmailMessagingPlugin::handBackToken(const QString &qsAccountId, const char *key, const QString &token)
{
    if (qsAccountId.isEmpty())
        return;
    emit accountSettingChanged(qsAccountId, QLatin1String(key), storedToken(token));
}

// Returns true as soon as the mail is handed to the client, which does not mean it was delivered.
// The outcome follows as sent() or error() with the same id.
bool EmailMessagingPlugin::sendMessage(const QString &qsId, const QVariantMap &msg)
{
    qDebug().noquote() << "EmailMessagingPlugin::sendMessage: id=" + qsId;
    const QVariantMap current = settings();
    Smtp *smtp = mailClient(current);
    // Accounts with equal connection settings share a client; a token it renews is theirs.
    m_clientAccounts[smtp].insert(currentAccount());
    Message mail = mailFrom(msg, current);
    mail.setId(qsId);
    qDebug("EmailMessagingPlugin::sendMessage: send");
    smtp->send(mail);
    return true;
}

// Returns true or the error text, and emits neither sent() nor error(), as those signals of the
// local client are not connected.
QVariant EmailMessagingPlugin::sendMessageBlocking(const QVariantMap &msg)
{
    qDebug().noquote() << "EmailMessagingPlugin::sendMessage: p_msg=" + describe(msg);
    const QVariantMap current = settings();
    Smtp smtp;
    initSmtp(&smtp, current);
    // The lambdas keep a copy of the id, so a renewed token goes to the account that was current
    // when the send began.
    const QString account = currentAccount();
    connect(&smtp, &Smtp::accessTokenChanged, this, [this, account](const QString &token) {
        qDebug().noquote() << "EmailMessagingPlugin::smtpAccessTokenChanged: " + QString::number(token.size());
        handBackToken(account, "access_token", token);
    });
    connect(&smtp, &Smtp::refreshTokenChanged, this, [this, account](const QString &token) {
        qDebug().noquote() << "EmailMessagingPlugin::smtpRefreshTokenChanged: " + QString::number(token.size());
        handBackToken(account, "refresh_token", token);
    });
    // 0 leaves the limit to the mail client, which never waits without one.
    const int timeout = current.value(QStringLiteral("timeout")).toInt();
    const bool ok = smtp.sendBlocking(mailFrom(msg, current), timeout);
    qDebug().noquote() << "EmailMessagingPlugin::sendMessage: ok=" + QString::fromLatin1(ok ? "true" : "false");
    if (ok)
        return true;
    return smtp.errorString();
}

void EmailMessagingPlugin::smtpStatus(int iStatus, const QString &qsId)
{
    qDebug().noquote() << "EmailMessagingPlugin::smtpStatus: " + QString::number(iStatus) + QLatin1Char(' ') + qsId;
    // Other states are only logged; sent() is emitted for a finished message alone.
    if (iStatus == Smtp::StatusMessageSent) {
        qDebug("EmailMessagingPlugin::smtpStatus: MessageSent");
        emit sent(qsId);
    }
}

void EmailMessagingPlugin::smtpError(int iError, const QString &qsId)
{
    qDebug().noquote() << "EmailMessagingPlugin::smtpError: " + QString::number(iError) + QLatin1Char(' ') + qsId;
    // Turns the error number into text, since receivers of error() get no number.
    emit error(qsId, Smtp::errorString(iError));
}

void EmailMessagingPlugin::smtpAccessTokenChanged(const QString &qsAccessToken)
{
    qDebug().noquote() << "EmailMessagingPlugin::smtpAccessTokenChanged: " + QString::number(qsAccessToken.size());
    // sender() is set only while a signal is being delivered. In a direct call it is null, no
    // accounts are found and the token goes nowhere.
    auto *smtp = qobject_cast<Smtp *>(sender());
    // value() returns a copy, so the loop is not disturbed if a receiver of
    // accountSettingChanged() starts another send that adds an account.
    for (const QString &account : m_clientAccounts.value(smtp))
        handBackToken(account, "access_token", qsAccessToken);
}

// Works like smtpAccessTokenChanged(): each account that has sent through this client gets the
// token.
void EmailMessagingPlugin::smtpRefreshTokenChanged(const QString &qsRefreshToken)
{
    qDebug().noquote() << "EmailMessagingPlugin::smtpRefreshTokenChanged: " + QString::number(qsRefreshToken.size());
    auto *smtp = qobject_cast<Smtp *>(sender());
    for (const QString &account : m_clientAccounts.value(smtp))
        handBackToken(account, "refresh_token", qsRefreshToken);
}
