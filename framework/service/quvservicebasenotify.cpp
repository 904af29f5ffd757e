// Service notifications: the rules of the per-service settings, the message of an event, its
// senders and receivers' addresses, and the registry of messaging plug-ins.

#include "quvservicebase.h"

#include "fileio.h"
#include "inisettingsex.h"
#include "messagingaccount.h"
#include "messagingsender.h"
#include "emailmessagingplugin.h"
#include "scriptmessagingplugin.h"
#include "scriptmessagingpluginlist.h"
#include "variant.h"

#include <QScriptEngine>
#include <QSqlQuery>
#include <QtDebug>

namespace {

// Turns service events into messages for the users and accounts that the settings name.
// loadContacts fills the rules, which serviceMessage looks up by error and
// storeNotificationRecipients walks, so it has to run before both. With the database open, a
// message goes through one sender per account owner, to an address looked up per user and plug-in.
// Without it, the receivers come from a file that was written while a database was open, and the
// plug-ins are called directly. Both ways draw on the same list of registered plug-ins.
const char *const SeveritySuffixes[] = {" [INFO]", " [WARNING]", " [ERROR]", " [CRITICAL]"};
const char RecipientsFileName[] = "notification-recipients.dat";
const char PluginNameKey[] = "__plugin_name__";

// The settings hold the text as Base64 of UTF-8, and whatever follows the first zero byte is
// dropped: "SGkAeA==" decodes to "Hi", a zero and "x", and gives "Hi".
QString decodeRuleMessage(const QString &value)
{
    const QByteArray bytes = QByteArray::fromBase64(value.toLatin1());
    const int end = bytes.indexOf('\0');
    return QString::fromUtf8(end < 0 ? bytes : bytes.left(end));
}

} // namespace

void QUVServiceBase::loadContacts()
{
    // Cleared before the check below, so a reload without settings leaves no rules and
    // serviceMessage then sends nothing.
    m_notificationRules.clear();
    if (!m_specialIni) {
        qWarning("QUVServiceBase::loadContacts: special ini not defined");
        return;
    }
    const IniSettingsEx &ini = *m_specialIni;
    bool numeric = false;
    const int count = ini.value(QStringLiteral("serviceErrorCount")).toInt(&numeric);
    // A missing or malformed count leaves numeric false and the loop never runs. The keys are
    // numbered from 0: a count of 2 reads serviceErrorError0 and serviceErrorError1.
    for (int i = 0; numeric && i < count; ++i) {
        const QString n = QString::number(i);
        ServiceError rule(ServiceError::nameToError(ini.value(QStringLiteral("serviceErrorError") + n)));
        const QString severity = ini.value(QStringLiteral("serviceErrorSeverity") + n);
        if (!severity.isEmpty())
            rule.setSeverity(ServiceError::nameToSeverity(severity));
        // Only the exact text "true" enables a rule; a missing key, "1" or "TRUE" leaves it
        // disabled.
        rule.setEnabled(ini.value(QStringLiteral("serviceErrorEnabled") + n) == QLatin1String("true"));
        // "a|b" gives two ids, but an empty value still gives a list with one empty id, not an
        // empty list.
        rule.setUsers(ini.value(QStringLiteral("serviceErrorUsers") + n).split(QLatin1Char('|')));
        rule.setAccounts(ini.value(QStringLiteral("serviceErrorAccounts") + n).split(QLatin1Char('|')));
        const QString message = ini.value(QStringLiteral("serviceErrorMessage") + n);
        if (!message.isEmpty())
            rule.setMessage(decodeRuleMessage(message));
        // The error is the key, so of two entries for the same error the one with the higher
        // number applies.
        m_notificationRules.insert(int(rule.error()), rule);
    }
    for (const ServiceError &rule : qAsConst(m_notificationRules))
        qDebug() << "QUVServiceBase::loadContacts:" << rule;
}

// Sends one event under the rule for its error. An event without a rule, or with a disabled one,
// ends here with only a debug line.
void QUVServiceBase::serviceMessage(ServiceError::ErrorType err, const QString &qsDetails)
{
    qDebug().noquote() << "QUVServiceBase::serviceMessage: type=" + QString::number(int(err))
                              + " name=" + ServiceError::errorToName(int(err))
                              // The details become the notice's body: only their size is logged.
                              + " details size=" + QString::number(qsDetails.size())
                              + " database open=" + QString::fromLatin1(m_db.isOpen() ? "true" : "false");
    const auto found = m_notificationRules.constFind(int(err));
    if (found == m_notificationRules.constEnd()) {
        qDebug("QUVServiceBase::serviceMessage: no settings for this error");
        return;
    }
    // A copy, so the loops below do not depend on the map staying unchanged during the blocking
    // sends.
    const ServiceError rule = found.value();
    if (!rule.enabled()) {
        qDebug("QUVServiceBase::serviceMessage: error disabled");
        return;
    }

    QVariantMap msg;
    const int severity = int(rule.severity());
    // The severity is the index into SeveritySuffixes, so 2 appends " [ERROR]" to the service
    // name. A value outside 0 to 3 would read past the array; such a message goes out without a
    // subject.
    if (severity >= 0 && severity <= 3)
        msg.insert(QStringLiteral("subject"), serviceName() + QLatin1String(SeveritySuffixes[severity]));
    if (severity == ServiceError::Error)
        msg.insert(QStringLiteral("priority"), 2);
    else if (severity == ServiceError::Critical)
        msg.insert(QStringLiteral("priority"), 1);
    QString body = QStringLiteral("Service: ") + serviceName() + QLatin1Char('\n') + QStringLiteral("Message: ")
                   + ServiceError::errorDescription(int(err)) + QLatin1Char('\n');
    if (!qsDetails.isEmpty())
        body += QStringLiteral("Details: ") + qsDetails + QLatin1Char('\n');
    // The body already ends in a line break, so these two leave two blank lines before the rule's
    // own text.
    if (!rule.message().isEmpty())
        body += QStringLiteral("\n\n") + rule.message();
    msg.insert(QStringLiteral("body"), body);

    if (!m_db.isOpen()) {
        // The event that matters most, a database that cannot be reached, has no database to
        // look its receivers up in: they come from what the last start with a database knew.
        deliverWithoutDatabase(rule, msg);
        return;
    }
    const QStringList accounts = rule.accounts();
    // Each user is paired with each account: two users and three accounts make up to six sends,
    // one after the other, and the caller waits for all of them.
    for (const QString &userId : rule.users()) {
        for (const QString &accountId : accounts) {
            const MessagingAccount account = findMessagingAccount(accountId);
            if (account.id().isEmpty())
                qWarning().noquote() << "QUVServiceBase::serviceMessage: Failed to find account " + accountId;
            MessagingSender *sender = messagingSender(account.owner());
            const QString pluginName = sender->pluginNameForAccount(accountId);
            const QString address = messagingAddress(userId, pluginName, account.owner());
            qDebug().noquote() << "QUVServiceBase::serviceMessage: user=" + userId + ", account=" + accountId
                                      + ", plugin=" + pluginName + ", address=" + address;
            if (address.isEmpty())
                continue;
            // The same map serves all receivers; the insert replaces the address of the previous
            // one.
            msg.insert(QStringLiteral("to"), address);
            // A failed send is the plug-in's to report; the event goes on to the others.
            sender->sendMessageBlocking(accountId, msg);
        }
    }
}

QString QUVServiceBase::notificationRecipientsFile() const
{
    return dataDir() + QLatin1Char('/') + QLatin1String(RecipientsFileName);
}

// Writes down what deliverWithoutDatabase will need: each account's owner and settings, and each
// user's address by owner and plug-in. The key names and the nesting have to match in both
// methods.
void QUVServiceBase::storeNotificationRecipients()
{
    // Returning here keeps the file of an earlier start, which is just what is needed while the
    // database is away.
    if (!m_db.isOpen())
        return;
    QVariantMap accounts;
    QVariantMap addresses;
    for (const ServiceError &rule : qAsConst(m_notificationRules)) {
        // Disabled rules leave no receivers in the file, so a rule enabled later has them there
        // only after another call.
        if (!rule.enabled())
            continue;
        for (const QString &accountId : rule.accounts()) {
            const MessagingAccount account = findMessagingAccount(accountId);
            MessagingSender *sender = messagingSender(account.owner());
            const QVariantMap settings = sender->settings(accountId);
            accounts.insert(accountId, QVariantMap{{QStringLiteral("owner"), account.owner()},
                                                   {QStringLiteral("settings"), settings}});
            const QString pluginName = settings.value(QLatin1String(PluginNameKey)).toString();
            for (const QString &userId : rule.users()) {
                // toMap() returns a copy, so each level has to be put back after the change or the
                // new address is lost. A user with plug-ins p1 and p2 under one owner ends up with
                // both in the same inner map.
                QVariantMap byOwner = addresses.value(userId).toMap();
                QVariantMap byPlugin = byOwner.value(account.owner()).toMap();
                byPlugin.insert(pluginName, messagingAddress(userId, pluginName, account.owner()));
                byOwner.insert(account.owner(), byPlugin);
                addresses.insert(userId, byOwner);
            }
        }
    }
    // The accounts' settings hold their (enciphered) passwords and tokens: the owner's alone.
    const QByteArray bytes = Variant::variantToByteArrayStream(
        QVariantMap{{QStringLiteral("accounts"), accounts}, {QStringLiteral("addresses"), addresses}});
    if (!fileWriteSecret(notificationRecipientsFile(), bytes))
        qWarning().noquote() << "QUVServiceBase::storeNotificationRecipients: cannot write " + notificationRecipientsFile();
}

// Takes the message by value, so the receiver set below does not reach the caller's map.
void QUVServiceBase::deliverWithoutDatabase(const ServiceError &rule, QVariantMap msg)
{
    const QVariantMap recipients = Variant::byteArrayToVariantStream(fileReadAll(notificationRecipientsFile())).toMap();
    const QVariantMap accounts = recipients.value(QStringLiteral("accounts")).toMap();
    const QVariantMap addresses = recipients.value(QStringLiteral("addresses")).toMap();
    if (accounts.isEmpty())
        qWarning().noquote() << "QUVServiceBase::serviceMessage: no database and no receivers known from an earlier start ("
                                    + notificationRecipientsFile() + ")";
    // Created at the first need and kept, so later calls do not register it again. It gets no
    // script engine, and the service is its parent.
    if (!m_emailPlugin) {
        m_emailPlugin = new EmailMessagingPlugin(this);
        registerScriptPlugin(m_emailPlugin, nullptr);
    }
    for (const QString &userId : rule.users()) {
        for (const QString &accountId : rule.accounts()) {
            const QVariantMap account = accounts.value(accountId).toMap();
            const QString owner = account.value(QStringLiteral("owner")).toString();
            const QVariantMap settings = account.value(QStringLiteral("settings")).toMap();
            const QString pluginName = settings.value(QLatin1String(PluginNameKey)).toString();
            // A level missing from the file yields an empty map and in the end an empty address,
            // which skips this pair and not the others.
            const QString address = addresses.value(userId).toMap().value(owner).toMap().value(pluginName).toString();
            ScriptMessagingPlugin *plugin = m_messagingPlugins ? m_messagingPlugins->findByName(pluginName) : nullptr;
            qDebug().noquote() << "QUVServiceBase::serviceMessage: without database: user=" + userId + ", account="
                                      + accountId + ", plugin=" + pluginName + ", address=" + address;
            if (address.isEmpty() || !plugin)
                continue;
            msg.insert(QStringLiteral("to"), address);
            // One plug-in object serves several accounts, so the account and its settings have to
            // be set before each send; otherwise those of the previous pair would still be in
            // place.
            plugin->setCurrentAccount(accountId);
            plugin->setCurrentSettings(settings);
            plugin->sendMessageBlocking(msg);
        }
    }
}

// Gives the one sender of an owner, made at the first request and never null. It is a child of the
// service and stays in the map, so callers must not delete it.
MessagingSender *QUVServiceBase::messagingSender(const QString &qsOwner)
{
    MessagingSender *sender = m_messagingSenders.value(qsOwner);
    if (!sender) {
        sender = new MessagingSender(this);
        m_messagingSenders.insert(qsOwner, sender);
    }
    // A lost connection is replaced by a new handle (connectToDatabase), and the old one is
    // closed: a sender that kept it would fail every later account lookup. The list may also
    // have been made after the sender.
    sender->setDatabase(m_db);
    sender->setMessagingPlugins(m_messagingPlugins);
    return sender;
}

// Finds the address for one plug-in under one owner, falling back on the user's email when there
// is no row for it. A failed query gives an empty string, on which serviceMessage skips the
// receiver.
QString QUVServiceBase::messagingAddress(const QString &qsUserId, const QString &qsPluginName, const QString &qsOwner)
{
    auto run = [this](QSqlQuery &query, const QString &statement, const QVariantList &values) {
        query.setForwardOnly(true);
        bool ok = query.prepare(statement);
        for (const QVariant &value : values)
            query.addBindValue(value);
        // Values are bound in the order of the question marks, and a statement that failed to
        // prepare is not executed.
        ok = ok && query.exec();
        if (!ok) {
            setLastError(query, QStringLiteral("messagingAddress"));
            qWarning().noquote() << "QUVServiceBase::messagingAddress: last query " + statement;
        }
        return ok;
    };

    QSqlQuery users(m_db);
    if (!run(users, QStringLiteral("SELECT email FROM quv_users_ex WHERE user_id = ?"), {qsUserId}))
        return QString();
    const QString email = users.next() ? users.value(0).toString() : QString();
    // Without an owner there is nothing to look up per plug-in, so the email is the answer and the
    // cache is not used.
    if (qsOwner.isEmpty())
        return email;

    const auto byOwner = m_addressCache.value(qsUserId).value(qsOwner);
    const auto cached = byOwner.constFind(qsPluginName);
    // Looking for the key instead of testing the text lets an empty address count as cached too.
    if (cached != byOwner.constEnd())
        return cached.value();

    QSqlQuery own(m_db);
    if (!run(own,
             QStringLiteral("SELECT messaging_address FROM quv_users_messaging"
                            " WHERE user_id = ? AND owner = ? AND messaging_plugin = ?"),
             {qsUserId, qsOwner, qsPluginName}))
        return QString();
    // A row with an empty address wins over the email, so that user gets nothing through this
    // plug-in. The result is cached either way, while the failed query above returns before this
    // and is tried again next time.
    const QString address = own.next() ? own.value(0).toString() : email;
    m_addressCache[qsUserId][qsOwner].insert(qsPluginName, address);
    return address;
}

// Adds a messaging plug-in to the shared list; an object of another type is only logged. The
// engine may be null, as it is for the built-in email plug-in.
void QUVServiceBase::registerScriptPlugin(QObject *plugin, QScriptEngine *engine)
{
    qDebug() << "QUVServiceBase::registerScriptPlugin: name=" << plugin;
    auto *messaging = qobject_cast<ScriptMessagingPlugin *>(plugin);
    qDebug() << "QUVServiceBase::registerScriptPlugin: smp=" << messaging;
    if (messaging) {
        qDebug().noquote() << "QUVServiceBase::registerScriptPlugin(): name=" + messaging->name();
        messaging->setEngine(engine);
        // The list is made with the first plug-in. Senders created before that receive it at their
        // next messagingSender call.
        if (!m_messagingPlugins)
            m_messagingPlugins = new ScriptMessagingPluginList();
        m_messagingPlugins->append(messaging);
    }
    qDebug("QUVServiceBase::registerScriptPlugin: end");
}

// A started process changes no state here and sends no notification.
void QUVServiceBase::processStarted(qint64 id, const QString &qsProgram, qint64 pid)
{
    Q_UNUSED(id)
    Q_UNUSED(qsProgram)
    Q_UNUSED(pid)
}

void QUVServiceBase::processFinished(qint64 id, qint64 pid)
{
    Q_UNUSED(id)
    Q_UNUSED(pid)
}
