// The global settings of QUVServiceBase: single values of quv_global_settings, the messaging
// accounts and the SMTP settings kept there.
#include "quvservicebase.h"

#include "databaseentry.h"
#include "messagingaccountlist.h"
#include "qtservicebase.h"

#include <QDate>
#include <QDateTime>
#include <QTime>
#include <QtDebug>

namespace {

// Reads and writes the key and value rows that hold the service's global settings, with each value
// kept as bytes. A general write tries an update first and inserts only if no row was updated. The
// SMTP getters all end in the one that takes a connection, and the token setters in
// storeSmtpToken. The variants that take an internal connection id log it and work on m_db like
// those without one.
const char GlobalSettingsTable[] = "quv_global_settings";
const char KeyColumn[] = "settings_key";
const char ValueColumn[] = "settings_value";

QString table()
{
    return QString::fromLatin1(GlobalSettingsTable);
}

} // namespace

QStringList QUVServiceBase::smtpSettingsKeys()
{
    // getSmtpSettings asks for exactly these keys, so a setting missing from this list does not
    // reach its callers. The two token keys are spelled out again in smtpAccessTokenChanged and
    // smtpRefreshTokenChanged; a change of name must be made in both places.
    return {QStringLiteral("SmtpServer"),           QStringLiteral("SmtpUsername"),
            QStringLiteral("SmtpPassword"),         QStringLiteral("SmtpAuthentication"),
            QStringLiteral("SmtpSSL"),              QStringLiteral("SmtpTokenUrl"),
            QStringLiteral("SmtpAuthorizationUrl"), QStringLiteral("SmtpClientId"),
            QStringLiteral("SmtpScope"),            QStringLiteral("SmtpXOAuth2Code"),
            QStringLiteral("SmtpXOAuth2AccessToken"), QStringLiteral("SmtpXOAuth2RefreshToken"),
            QStringLiteral("SmtpXOAuth2TokenType")};
}

// Turns a value into the text that is stored for it. The type is not stored along with it, so a
// reader has to know which type to parse the bytes as.
QByteArray QUVServiceBase::globalSettingsBytes(const QVariant &value)
{
    switch (value.userType()) {
    case QMetaType::Bool:
        return value.toBool() ? QByteArrayLiteral("true") : QByteArrayLiteral("false");
    case QMetaType::Int:
        return QByteArray::number(value.toInt());
    case QMetaType::Double:
        // Six significant digits are kept: 0.1234567 is stored as 0.123457 and 1234567.0 as
        // 1.23457e+06.
        return QByteArray::number(value.toDouble(), 'g', 6);
    case QMetaType::QDate:
        return value.toDate().toString(Qt::ISODate).toUtf8();
    case QMetaType::QTime:
        return value.toTime().toString(Qt::ISODate).toUtf8();
    case QMetaType::QDateTime:
        // The ISO form puts a T between date and time and carries whole seconds, without
        // milliseconds.
        return value.toDateTime().toString(Qt::ISODate).toUtf8();
    default:
        // An invalid variant also ends here and yields empty bytes, so setting one stores an empty
        // value and leaves the row in place.
        return value.toByteArray();
    }
}

bool QUVServiceBase::setGlobalSettingsValue(const QString &key, const QVariant &value)
{
    // A value without a byte form (a map, a list, ...) would be stored as empty bytes over the
    // old ones: the caller streams such values itself.
    const int type = value.userType();
    // The date and time types are exempt from the conversion test below, because
    // globalSettingsBytes formats them in branches of its own and does not rely on QVariant's
    // conversion to bytes.
    const bool ownForm = type == QMetaType::QDate || type == QMetaType::QTime || type == QMetaType::QDateTime;
    if (value.isValid() && !ownForm && !value.canConvert<QByteArray>()) {
        qWarning().noquote() << "QUVServiceBase::setGlobalSettingsValue(): no byte form for a value of type "
                                    + QString::fromLatin1(value.typeName()) + ", key=" + key;
        return false;
    }
    QVariantMap row;
    row.insert(QString::fromLatin1(KeyColumn), key);
    row.insert(QString::fromLatin1(ValueColumn), globalSettingsBytes(value));
    bool updated = false;
    // The key column selects the row and the value column is the one written. Success of the call
    // and a row being hit are separate answers: the return value tells the first, updated the
    // second.
    if (!DatabaseEntry::updateEntry(m_db, table(), row, {QString::fromLatin1(KeyColumn)},
                                    {QString::fromLatin1(ValueColumn)}, &updated)) {
        qWarning().noquote() << "QUVServiceBase::setGlobalSettingsValue(): update failed, query=" + DatabaseEntry::lastQuery();
        return false;
    }
    if (updated)
        return true;
    // Reached only when the update ran without error but reported no row, so the key is new to the
    // table.
    if (!DatabaseEntry::addEntry(m_db, table(), row, QString::fromLatin1(KeyColumn))) {
        qWarning().noquote() << "QUVServiceBase::setGlobalSettingsValue(): insert failed, query=" + DatabaseEntry::lastQuery();
        return false;
    }
    return true;
}

// Returns false both for a failed read and for a key without a row, and leaves value untouched in
// either case, so a default set by the caller survives. Only the failed read is logged. A row with
// an empty value returns true.
bool QUVServiceBase::getGlobalSettingsValue(const QString &key, QByteArray &value)
{
    bool ok = false;
    const QList<QVariantMap> rows = DatabaseEntry::findEntries(
        m_db, table(), {QString::fromLatin1(ValueColumn)},
        CCriteria(QString::fromLatin1(KeyColumn), CCriteria::Equal, key), CSortOrder(), &ok);
    if (!ok) {
        qWarning().noquote() << "QUVServiceBase::getGlobalSettingsValue: error " + DatabaseEntry::lastError();
        return false;
    }
    if (rows.isEmpty())
        return false;
    value = rows.first().value(QString::fromLatin1(ValueColumn)).toByteArray();
    return true;
}

bool QUVServiceBase::getGlobalSettingsValues(const QStringList &keys, QMap<QString, QByteArray> &values)
{
    // Nothing to look up counts as success and avoids a query with an empty key list.
    if (keys.isEmpty())
        return true;
    bool ok = false;
    const QList<QVariantMap> rows = DatabaseEntry::findEntries(
        m_db, table(), {QString::fromLatin1(KeyColumn), QString::fromLatin1(ValueColumn)},
        CCriteria(QString::fromLatin1(KeyColumn), CCriteria::In, QVariant(QVariantList(keys.cbegin(), keys.cend()))),
        CSortOrder(), &ok);
    if (!ok) {
        setLastError(DatabaseEntry::lastError(), QStringLiteral("getGlobalSettingsValues"));
        qWarning().noquote() << "QUVServiceBase::getGlobalSettingsValues: last query " + DatabaseEntry::lastQuery();
        return false;
    }
    // Rows are merged into the caller's map: entries already there stay unless their key was read.
    // A key without a row gets no entry and is no error, so the caller has to test for it.
    for (const QVariantMap &row : rows)
        values.insert(row.value(QString::fromLatin1(KeyColumn)).toString(),
                      row.value(QString::fromLatin1(ValueColumn)).toByteArray());
    return true;
}

void QUVServiceBase::loadMessagingAccounts()
{
    // The result of the read is not looked at: without a row, bytes stays empty and the account
    // list is built from that. Each call replaces the whole list.
    QByteArray bytes;
    getGlobalSettingsValue(QStringLiteral("MessagingAccounts"), bytes);
    *m_messagingAccounts = MessagingAccountList::fromByteArray(bytes);
}

MessagingAccount QUVServiceBase::findMessagingAccount(const QString &id)
{
    // Reads the accounts again for each search, so a change stored in the table since the last
    // call is seen, at the price of one query per call.
    loadMessagingAccounts();
    return m_messagingAccounts->findById(id);
}

QMap<QString, QByteArray> QUVServiceBase::getSmtpSettings(QSqlDatabase db, bool *ok) const
{
    // Cleared first, so that each early return reports a failure without further work; it becomes
    // true only after the rows are read. An empty map with ok true therefore means that no SMTP
    // setting is stored. Qt ties a connection to the thread that created it, so db must belong to
    // the calling thread.
    if (ok)
        *ok = false;
    QMap<QString, QByteArray> settings;
    if (!db.isOpen()) {
        qWarning("QUVServiceBase::getSmtpSettings: db is not open");
        return settings;
    }
    const QStringList keys = smtpSettingsKeys();
    bool read = false;
    const QList<QVariantMap> rows = DatabaseEntry::findEntries(
        db, table(), {QString::fromLatin1(KeyColumn), QString::fromLatin1(ValueColumn)},
        CCriteria(QString::fromLatin1(KeyColumn), CCriteria::In, QVariant(QVariantList(keys.cbegin(), keys.cend()))),
        CSortOrder(), &read);
    // A failed read is no "no SMTP settings": the caller must not go on as if none were set.
    if (!read) {
        qWarning().noquote() << "QUVServiceBase::getSmtpSettings: read failed " + DatabaseEntry::lastError();
        return settings;
    }
    for (const QVariantMap &row : rows)
        settings.insert(row.value(QString::fromLatin1(KeyColumn)).toString(),
                        row.value(QString::fromLatin1(ValueColumn)).toByteArray());
    // Names only: the values hold the SMTP password and the OAuth tokens.
    qDebug().noquote() << "QUVServiceBase::getSmtpSettings: keys=" + QStringList(settings.keys()).join(QLatin1Char(','));
    if (ok)
        *ok = true;
    return settings;
}

QMap<QString, QByteArray> QUVServiceBase::getSmtpSettings(bool *ok) const
{
    return getSmtpSettings(m_db, ok);
}

QMap<QString, QByteArray> QUVServiceBase::getSmtpSettings(const QString &qsInternalConnectionId, bool *ok) const
{
    qDebug().noquote() << "QUVServiceBase::getSmtpSettings: internal connection id=" + qsInternalConnectionId;
    // The id does not select a database here: whichever one is passed, the settings come from
    // m_db.
    return getSmtpSettings(m_db, ok);
}

void QUVServiceBase::getSmtpSettings(const QString &qsInternalConnectionId, QMap<QString, QByteArray> &mapSettings)
{
    // The caller's map is replaced, not merged. Without the ok flag, a failed read and a table
    // without SMTP settings both leave it empty.
    mapSettings = getSmtpSettings(qsInternalConnectionId, static_cast<bool *>(nullptr));
}

// Common end of both token setters. The context is the name of the calling method and serves the
// log lines only; the token itself is kept out of them.
void QUVServiceBase::storeSmtpToken(QSqlDatabase db, const char *key, const QString &token, const char *context)
{
    qDebug("QUVServiceBase::%s: token changed", context);
    if (!db.isOpen()) {
        qWarning("QUVServiceBase::%s: db is not open", context);
        return;
    }
    QVariantMap row;
    row.insert(QString::fromLatin1(KeyColumn), QString::fromLatin1(key));
    row.insert(QString::fromLatin1(ValueColumn), token.toUtf8());
    // Only an update is issued, without the insert that setGlobalSettingsValue adds for a new key.
    DatabaseEntry::updateEntry(db, table(), row, {QString::fromLatin1(KeyColumn)}, {QString::fromLatin1(ValueColumn)});
}

void QUVServiceBase::smtpAccessTokenChanged(QSqlDatabase db, const QString &qsAccessToken)
{
    // The method name is passed as text so that the log shows which of the two tokens changed.
    storeSmtpToken(db, "SmtpXOAuth2AccessToken", qsAccessToken, "smtpAccessTokenChanged");
}

void QUVServiceBase::smtpAccessTokenChanged(const QString &qsInternalConnectionId, const QString &qsAccessToken)
{
    qDebug().noquote() << "QUVServiceBase::smtpAccessTokenChanged: internal connection id=" + qsInternalConnectionId;
    smtpAccessTokenChanged(m_db, qsAccessToken);
}

void QUVServiceBase::smtpAccessTokenChanged(const QString &qsAccessToken)
{
    smtpAccessTokenChanged(m_db, qsAccessToken);
}

void QUVServiceBase::smtpRefreshTokenChanged(QSqlDatabase db, const QString &qsRefreshToken)
{
    storeSmtpToken(db, "SmtpXOAuth2RefreshToken", qsRefreshToken, "smtpRefreshTokenChanged");
}

void QUVServiceBase::smtpRefreshTokenChanged(const QString &qsInternalConnectionId, const QString &qsRefreshToken)
{
    qDebug().noquote() << "QUVServiceBase::smtpRefreshTokenChanged: internal connection id=" + qsInternalConnectionId;
    smtpRefreshTokenChanged(m_db, qsRefreshToken);
}

void QUVServiceBase::smtpRefreshTokenChanged(const QString &qsRefreshToken)
{
    smtpRefreshTokenChanged(m_db, qsRefreshToken);
}

void QUVServiceBase::smtpError(const QString &qsErrorString)
{
    // The failure goes to the service's log under the service name, as a warning, and to the debug
    // output under the method name. Nothing is sent again from here.
    logMessage(QStringLiteral("%1: SMTP send mail failed\n%2").arg(serviceName(), qsErrorString), Warning);
    qWarning().noquote() << "QUVServiceBase::smtpError: failed " + qsErrorString;
}
