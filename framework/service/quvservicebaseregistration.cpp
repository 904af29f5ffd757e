// Registration of QUVServiceBase in quv_server_services (its own database and those of its
// dependent companies), and the readers of the settings that describe other databases.
#include "quvservicebase.h"

#include "database.h"
#include "databaseentry.h"
#include "httpserver.h"
#include "inisettingsex.h"
#include "variant.h"

#include <QHostInfo>
#include <QRegularExpression>
#include <QSqlError>
#include <QSqlQuery>
#include <QtDebug>

namespace {

const char RegistrationTable[] = "quv_server_services";
// The two settings read from this table below hold serialized QVariants, not plain text, so they
// have to be unpacked after the query.
const char GlobalSettingsTable[] = "quv_global_settings";

// A null that still carries its type, so that the column is written as SQL NULL; a 0 or an empty
// string would be stored as a real value.
QVariant nullOf(QVariant::Type type)
{
    return QVariant(type);
}

} // namespace

// The update, keyed on the service id, comes first, and a row is added only when the update ran
// without touching one, so a restart takes over the row of the earlier run. In a start this comes
// after the monitor row is written, because that step starts the internal HTTP server whose port
// is stored here. The main database and those of the dependent companies share this path.
void QUVServiceBase::registerToDatabase(QSqlDatabase &db, const QString &internalConnectionId)
{
    QString address = m_specialIni ? m_specialIni->value(QStringLiteral("internalHostname")) : QString();
    if (address.isEmpty())
        address = QStringLiteral("127.0.0.1");
    // After a failed port search the service port is the last port tried; nothing of ours
    // listens there, and a peer sent to it would reach whatever program does.
    const bool listening = m_internalHttpServer && m_internalHttpServer->isListening();
    const int port = listening ? servicePort() : 0;
    qDebug().noquote() << "QUVServiceBase::registerToDatabase: service=" + m_qsServiceId << "name=" + serviceName()
                       << "address=" + address << "port=" + QString::number(port);

    const QDateTime now = QDateTime::currentDateTime();
    QVariantMap values;
    values.insert(QStringLiteral("service"), m_qsServiceId);
    values.insert(QStringLiteral("name"), serviceName());
    values.insert(QStringLiteral("address"), address);
    // A server listening on 8080 is stored as 8080; without a listening server port is 0 and the
    // column becomes NULL.
    values.insert(QStringLiteral("port"), port >= 1 ? QVariant(port) : nullOf(QVariant::Int));
    // Status 1 goes with an empty stop date; unregisterFromDatabase writes the counterpart, 0 and
    // the time of the stop.
    values.insert(QStringLiteral("status"), 1);
    values.insert(QStringLiteral("start_date"), now);
    // Set to null on purpose: the row may still hold the stop date of the previous run.
    values.insert(QStringLiteral("stop_date"), nullOf(QVariant::DateTime));
    values.insert(QStringLiteral("session_id"), nullOf(QVariant::String));
    values.insert(QStringLiteral("internal_connection_id"), internalConnectionId);
    // The service id is left out because it is the key that finds the row. A field added to the
    // values above must be named here too if the update is to write it.
    const QStringList columns{QStringLiteral("name"), QStringLiteral("address"), QStringLiteral("port"),
                              QStringLiteral("status"), QStringLiteral("start_date"), QStringLiteral("stop_date"),
                              QStringLiteral("session_id"), QStringLiteral("internal_connection_id")};

    bool updated = false;
    if (!DatabaseEntry::updateEntry(db, QString::fromLatin1(RegistrationTable), values, {QStringLiteral("service")},
                                    columns, &updated)) {
        const QString error = DatabaseEntry::lastError();
        qWarning().noquote() << "QUVServiceBase::start: query failed " + DatabaseEntry::lastQuery() + " " + error;
        // A dependent company's failure says nothing about the main connection; the entry
        // layer has already judged it on the company's own connection.
        if (db.connectionName() == m_db.connectionName())
            setLastError(error, QStringLiteral("start"));
        // No insert is tried after a failed update, since the failure does not show that the row
        // is missing.
        return;
    }
    if (updated)
        return;
    if (!DatabaseEntry::addEntry(db, QString::fromLatin1(RegistrationTable), values, QStringLiteral("service")))
        qWarning().noquote() << "QUVServiceBase::start: query failed " + DatabaseEntry::lastQuery() + " "
                                    + DatabaseEntry::lastError();
}

// The row is marked as stopped, not deleted, so the next registerToDatabase finds it again by the
// service id. It needs an open connection, which is why closeForStop calls it before closing the
// database.
void QUVServiceBase::unregisterFromDatabase(QSqlDatabase &db)
{
    QString address = m_specialIni ? m_specialIni->value(QStringLiteral("internalHostname")) : QString();
    if (address.isEmpty())
        address = QHostInfo::localHostName();

    QVariantMap values;
    values.insert(QStringLiteral("service"), m_qsServiceId);
    values.insert(QStringLiteral("name"), serviceName());
    values.insert(QStringLiteral("address"), address);
    values.insert(QStringLiteral("status"), 0);
    values.insert(QStringLiteral("stop_date"), QDateTime::currentDateTime());
    values.insert(QStringLiteral("session_id"), nullOf(QVariant::String));
    values.insert(QStringLiteral("internal_connection_id"), nullOf(QVariant::String));
    values.insert(QStringLiteral("port"), nullOf(QVariant::Int));
    if (!DatabaseEntry::updateEntry(db, QString::fromLatin1(RegistrationTable), values, {QStringLiteral("service")})) {
        const QString error = DatabaseEntry::lastError();
        qWarning().noquote() << "QUVServiceBase::unregisterFromDatabase: query failed " + DatabaseEntry::lastQuery()
                                    + " " + error;
        if (db.connectionName() == m_db.connectionName())
            setLastError(error, QStringLiteral("stop"));
    }
}

// A failed query and a missing setting both give an empty list and differ only in the logged
// warning, so the callers then simply have no company to visit.
QVariantList QUVServiceBase::dependentCompanies(QSqlDatabase &db) const
{
    bool ok = false;
    const QList<QVariantMap> rows = DatabaseEntry::findEntries(
        db, QString::fromLatin1(GlobalSettingsTable), {QStringLiteral("settings_value")},
        CCriteria(QStringLiteral("settings_key"), CCriteria::Equal, QStringLiteral("dependent_companies")),
        CSortOrder(), &ok);
    if (!ok) {
        qWarning().noquote() << "QUVServiceBase::dependentCompanies(): last query " + DatabaseEntry::lastQuery();
        return QVariantList();
    }
    if (rows.isEmpty())
        return QVariantList();
    // A stored value that does not convert to a list comes out of toList() as an empty one.
    return Variant::byteArrayToVariantStream(rows.first().value(QStringLiteral("settings_value")).toByteArray()).toList();
}

// The companies get the same row as the main database, with a null internal connection id.
void QUVServiceBase::registerDependentCompanies(QSqlDatabase &db)
{
    forEachDependentCompany(db, "registerDependentCompanies",
                            [this](QSqlDatabase &companyDb) { registerToDatabase(companyDb, QString()); });
}

// The list of companies is read through db, so db must still be open here although the rows being
// changed are in other databases.
void QUVServiceBase::unregisterDependentCompanies(QSqlDatabase &db)
{
    forEachDependentCompany(db, "unregisterDependentCompanies",
                            [this](QSqlDatabase &companyDb) { unregisterFromDatabase(companyDb); });
}

// The databases are opened one at a time, each closed before the next is tried. One that cannot be
// opened is logged and skipped, and the remaining companies still get their turn. The context only
// names the caller in the log.
void QUVServiceBase::forEachDependentCompany(QSqlDatabase &db, const char *context,
                                             const std::function<void(QSqlDatabase &)> &work)
{
    for (const QVariant &company : dependentCompanies(db)) {
        const QString url = company.toMap().value(QStringLiteral("database")).toString();
        bool ok = false;
        QSqlDatabase companyDb = Database::open(url, &ok);
        qDebug().noquote() << "QUVServiceBase::" + QLatin1String(context) + ": " + Database::urlHidePassword(url)
                                  + (ok ? QStringLiteral(" opened") : QStringLiteral(" not opened"));
        if (ok)
            work(companyDb);
        // A failed open registers its handle too; it is closed like the others.
        Database::close(companyDb);
    }
}

// The result maps a connection's name to its URL; it is empty when the query fails or the setting
// does not exist.
QVariantMap QUVServiceBase::externalConnections(QSqlDatabase &db) const
{
    bool ok = false;
    const QList<QVariantMap> rows = DatabaseEntry::findEntries(
        db, QString::fromLatin1(GlobalSettingsTable), {QStringLiteral("settings_value")},
        CCriteria(QStringLiteral("settings_key"), CCriteria::Equal, QStringLiteral("ExternalDatabaseConnections")),
        CSortOrder(), &ok);
    if (!ok) {
        qWarning().noquote() << "QUVServiceBase::externalConnections: " + DatabaseEntry::lastError();
        return QVariantMap();
    }
    if (rows.isEmpty())
        return QVariantMap();
    const QByteArray outer = rows.first().value(QStringLiteral("settings_value")).toByteArray();
    // The value is packed twice: the stored bytes unpack to a byte array, and that array unpacks
    // to the map. With a single pass toMap() would be asked to convert raw bytes and return an
    // empty map.
    const QVariantMap map = Variant::byteArrayToVariantStream(Variant::byteArrayToVariantStream(outer).toByteArray()).toMap();
    // The URLs carry their passwords; the log sees them masked.
    QStringList shown;
    for (auto it = map.constBegin(); it != map.constEnd(); ++it)
        shown << it.key() + QLatin1Char('=') + Database::urlHidePassword(it.value().toString());
    qDebug().noquote() << "QUVServiceBase::externalConnections: " + shown.join(QStringLiteral(", "));
    return map;
}

// The caller's map is replaced, not merged into: earlier entries are lost, and a failed read
// leaves it empty.
void QUVServiceBase::externalConnections(QSqlDatabase db, QVariantMap &map)
{
    map = externalConnections(db);
}

QString QUVServiceBase::companyId(QSqlDatabase db) const
{
    const QList<QVariantMap> rows = DatabaseEntry::findEntries(
        db, QStringLiteral("quv_users_ex"), {QStringLiteral("user_id")},
        CCriteria(QStringLiteral("is_da_capo"), CCriteria::Equal, 1));
    const QString userId = rows.isEmpty() ? QString() : rows.first().value(QStringLiteral("user_id")).toString();
    // The id needs at least three non-empty parts divided by dots. The leading groups are greedy,
    // so both "a.b.c" and "x.a.b.c" give "c", while "a.b" does not match. Being static, the
    // pattern is built once and not on each call.
    static const QRegularExpression pattern(QStringLiteral("^(.+)\\.(.+)\\.(.+)$"));
    const QRegularExpressionMatch match = pattern.match(userId);
    // Without a row the user id is empty, which cannot match, so that case ends in an empty string
    // as well.
    return match.hasMatch() ? match.captured(3) : QString();
}

bool QUVServiceBase::storeAgencyEndpoint(const QString &environment)
{
    // Tested before the ini is touched, so a refused value changes nothing. The comparison is
    // case-sensitive: "Test" is refused.
    if (environment != QLatin1String("test") && environment != QLatin1String("production")) {
        qWarning().noquote() << "QUVServiceBase::storeAgencyEndpoint: wrong environment. Expecting 'test' or "
                                "'production', got ="
                                    + environment;
        return false;
    }
    ensureCommonIni();
    m_commonIni->setValue(QStringLiteral("endpoint"), environment);
    return m_commonIni->writeToFile(QString());
}
