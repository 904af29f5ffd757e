#include "messengerservice.h"

#include "ccriteria.h"
#include "cplugincommand.h"
#include "cpluginresult.h"
#include "databaseentry.h"
#include "databasefield.h"
#include "databasetable.h"
#include "httpserver.h"
#include "inisettings.h"
#include "inisettingsex.h"
#include "messagingprocessor.h"
#include "messagingsender.h"
#include "messengersettingsentry.h"
#include "messengeruserinfo.h"
#include "messengeruserinfolist.h"
#include "qhttprequestheader.h"
#include "qhttpresponseheader.h"
#include "quvservices.h"
#include "quvsymetriccrypt.h"
#include "schedule.h"

#include <QDateTime>
#include <QRegularExpression>
#include <QtDebug>

#include <cstdio>

namespace {

const char MailMonitorTable[] = "quv_messenger_mail_monitor";
const int DefaultReminderDays = 7;
const int DefaultBackupDays = 30;

} // namespace

DatabaseTable MessengerService::mailMonitorTable()
{
    // Column flags as the framework's own catalogue columns have them: nullable, nothing else.
    struct Column
    {
        const char *name;
        QVariant::Type type;
        int length;
    };
    static const Column columns[] = {
        {"id", QVariant::String, 255},       {"sender", QVariant::String, 255},
        {"receiver", QVariant::String, 255}, {"cc", QVariant::String, 255},
        {"bcc", QVariant::String, 255},      {"subject", QVariant::String, 255},
        {"body", QVariant::ByteArray, 0},    {"date_sent", QVariant::DateTime, 0},
        {"error", QVariant::Int, 0},         {"error_string", QVariant::String, 255},
    };
    DatabaseTable table(QString::fromLatin1(MailMonitorTable));
    for (const Column &c : columns) {
        const bool key = qstrcmp(c.name, "id") == 0;
        table.addDatabaseField(DatabaseField(QLatin1String(c.name), c.type, c.length, key, false, !key));
    }
    return table;
}

namespace {

// Nothing else creates the messenger's settings table, so the messenger declares it.
DatabaseTable messengerSettingsTable()
{
    DatabaseTable table(MessengerSettingsEntry::table());
    table.addDatabaseField(DatabaseField(QStringLiteral("id"), QVariant::Int, 0, true, false, false));
    table.addDatabaseField(DatabaseField(QStringLiteral("schedule"), QVariant::String, 255));
    return table;
}

} // namespace

MessengerService::MessengerService(int argc, char **argv, const QString &name)
    : QUVServiceBase(argc, argv, QUVServices::baseName(QUVServices::SvcMessenger), name)
{
    setServiceDescription(QStringLiteral("The service is sending messages between client users and sending emails."));
    IniSettings::setCryptFunctions(
        [](const QByteArray &data, const QByteArray &key) { return QUVSymetricCrypt::encrypt(data, key); },
        [](const QByteArray &data, const QByteArray &key) { return QUVSymetricCrypt::decrypt(data, key); });
    // Command documents carrying recipients can only be read once these types are registered.
    MessengerUserInfoList();
    MessengerUserInfo();
    setServiceId(QUVServices::id(QUVServices::SvcMessenger));
    setSpecialIni(serviceId() + QStringLiteral(".ini"));
    setRegistersDependentCompanies(true);
    frameworkTables().append(mailMonitorTable());
    frameworkTables().append(messengerSettingsTable());
}

MessengerService::~MessengerService() = default;

int MessengerService::daysSetting(const QString &key, const QString &value, int defaultDays)
{
    const QString text = value.trimmed();
    if (text.isEmpty())
        return defaultDays;
    bool ok = false;
    const int days = text.toInt(&ok);
    if (ok && days >= 0)
        return days;
    qWarning().noquote() << "MessengerService::start: " + key + " is no day count (\"" + text
                                + "\"); the default " + QString::number(defaultDays) + " is used";
    return defaultDays;
}

bool MessengerService::isUsableSchedule(const QString &text)
{
    if (text.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts).size() != 6)
        return false;
    bool ok = false;
    Timetable::fromTimesList({text}).findNextEntry(QDateTime::currentDateTime(), &ok);
    return ok;
}

bool MessengerService::readQueueSchedule(Schedule *schedule)
{
    MessengerSettingsEntry row;
    bool failed = true;
    const CSortOrder byId{qMakePair(QStringLiteral("id"), Qt::AscendingOrder)};
    DatabaseEntry::findEntry(globalDatabase(), &row, CCriteria(), &failed, byId);
    if (failed) {
        qDebug().noquote() << "MessengerService::start: no messenger settings row; " + DatabaseEntry::lastError();
        return false;
    }
    if (!isUsableSchedule(row.schedule())) {
        qWarning().noquote() << "MessengerService::start: the mail timetable \"" + row.schedule()
                                    + "\" is no six-field cron text with a next run; commands go to the inbox run";
        return false;
    }
    schedule->setTimetable(Timetable::fromTimesList({row.schedule()}));
    qDebug() << "MessengerService::start: timetable().size=" << schedule->timetable().size();
    return !schedule->isEmpty();
}

void MessengerService::start()
{
    QUVServiceBase::start();
    if (!isStartSucceeded())
        return;

    int port = 0;
    if (!startInternalHttpServer(port)) {
        std::fprintf(stderr, "Server port is not defined for service %s!\n", qPrintable(serviceName()));
        logMessage(QStringLiteral("Server port is not defined for service %1!").arg(serviceName()), Error);
        stopInStart();
        setStartSucceeded(false);
        return;
    }
    // Listener connections wait for pushes for as long as their user keeps them open.
    internalHttpServer()->setConnectionMode(HttpServer::ConnectionKeepOpen);
    internalHttpServer()->setIdleTimeout(0);
    qInfo().noquote() << "MessengerService::start: listening on internal port " + QString::number(port);

    Schedule schedule;
    m_bQueue = readQueueSchedule(&schedule);
    qInfo().noquote() << QStringLiteral("MessengerService::start: m_bQueue=") + (m_bQueue ? "true" : "false");

    qDebug("MessengerService::start: 1");
    m_processor = new MessagingProcessor(this);
    connect(m_processor, &MessagingProcessor::serviceMessage, this, &MessengerService::serviceMessage);
    connect(m_processor, &MessagingProcessor::sendResponse, this,
            QOverload<const QString &, const QByteArray &, int &>::of(&MessengerService::sendUserResponse));

    QString folder = specialIni()->value(QStringLiteral("messagingFolder")).trimmed();
    if (folder.isEmpty())
        folder = QStringLiteral("/quvtraffic/") + serviceId() + QStringLiteral("/messages");
    qDebug("MessengerService::start: 2");
    // The processor's own sender: mail it sends must not share state with the notices the
    // framework sends through its senders.
    m_sender = new MessagingSender(this);
    m_sender->setDatabase(globalDatabase());
    m_sender->setMessagingPlugins(messagingPlugins());
    m_processor->setMessagingSender(m_sender);
    qDebug("MessengerService::start: 3");
    m_processor->setDatabase(globalDatabase(), QPointer<DatabaseDriver>(databaseDriver()));
    m_processor->setSchedule(schedule);
    m_processor->setMessagingFolder(folder);
    m_processor->setSenderEmail(commonIni()->value(QStringLiteral("notificationSenderEmail")));
    qInfo().noquote() << "MessengerService::start: message folder " + folder;
    qDebug("MessengerService::start: 4");
    m_processor->restoreTempMessages();
    m_processor->startPeriodTimer();
    qDebug("MessengerService::start: 5");

    const QString reminderKey = QStringLiteral("userRemindersDeleteDays");
    const QString backupKey = QStringLiteral("backupFilesDeleteDays");
    const int reminderDays = daysSetting(reminderKey, specialIni()->value(reminderKey), DefaultReminderDays);
    const int backupDays = daysSetting(backupKey, specialIni()->value(backupKey), DefaultBackupDays);
    qInfo("MessengerService::start: userRemindersDeleteDays=%d backupFilesDeleteDays=%d", reminderDays, backupDays);
    addDeleteTableEntries(QStringLiteral("quv_user_reminders"), QStringLiteral("date_added"), reminderDays, QString());
    m_processor->setUserRemindersDeleteDays(reminderDays);
    m_processor->setBackupFilesDeleteDays(backupDays);
    qDebug("MessengerService::start: 9");
    afterStart();
    qDebug("MessengerService::start: end");
}

void MessengerService::stop()
{
    QUVServiceBase::stop();
}

// ---- command channel and listener connections ----

void MessengerService::newInternalRequest(const QHttpRequestHeader &header, const QByteArray &data,
                                          const QString &httpSocketId)
{
    qDebug("MessengerService::newRequest(): begin");
    if (header.method().compare(QLatin1String("POST"), Qt::CaseInsensitive) != 0) {
        refuse(405, QStringLiteral("the method ") + header.method() + QStringLiteral(" is not POST"), httpSocketId);
        return;
    }
    if (!data.contains("PluginCommand")) {
        refuse(400, QStringLiteral("the body holds no command document"), httpSocketId);
        return;
    }
    CPluginCommand command;
    if (!command.deserialize(data)) {
        refuse(400, QStringLiteral("the command document does not parse"), httpSocketId);
        return;
    }
    const QString name = command.command();
    qInfo().noquote() << "MessengerService::newRequest(): command " + name;
    CPluginResult result;
    result.addResult(QStringLiteral("command"), name);
    // The other commands come with their handlers; until then they answer as an unknown one.
    if (name == QLatin1String("setListener"))
        setListener(command, result, httpSocketId);
    writeResponse(result.serialize(), httpSocketId, name != QLatin1String("setListener"), true);
    qDebug("MessengerService::newRequest(): end");
}

void MessengerService::refuse(int status, const QString &reason, const QString &httpSocketId)
{
    qWarning().noquote() << "MessengerService::newRequest(): refused: " + reason;
    QHttpResponseHeader header(status, QString(), 1, 1);
    header.setValue(QStringLiteral("Server"), QStringLiteral("messengerservice"));
    header.setContentLength(0);
    header.setValue(QStringLiteral("Connection"), QStringLiteral("close"));
    if (internalHttpServer())
        internalHttpServer()->sendResponse(header, QByteArray(), httpSocketId);
}

bool MessengerService::writeResponse(const QByteArray &body, const QString &httpSocketId, bool close, bool flush)
{
    QHttpResponseHeader header(body.isEmpty() ? 404 : 200, QString(), 1, 1);
    if (!body.isEmpty())
        header.setValue(QStringLiteral("Content-Type"), QStringLiteral("text/html; charset=utf-8"));
    header.setValue(QStringLiteral("Server"), QStringLiteral("messengerservice"));
    header.setContentLength(body.size());
    if (close)
        header.setValue(QStringLiteral("Connection"), QStringLiteral("close"));
    HttpServer *server = internalHttpServer();
    // The server's answer tells whether the connection still exists; a push to a gone one must
    // not count as delivered.
    const bool written = server && server->sendResponse(header, body, httpSocketId);
    if (written && flush)
        server->flushSocket(httpSocketId);
    return written;
}

int MessengerService::sendUserResponse(const QString &userId, const QByteArray &bytes)
{
    if (userId.isEmpty())
        return NoUser;
    const QString socketId = m_listeners.value(userId);
    if (socketId.isEmpty() || !writeResponse(bytes, socketId, false, true))
        return NoListener;
    return Pushed;
}

void MessengerService::sendUserResponse(const QString &userId, const QByteArray &bytes, int &status)
{
    status = sendUserResponse(userId, bytes);
}

bool MessengerService::setListener(const QString &userId, const QString &httpSocketId, CPluginResult &result)
{
    qDebug().noquote() << "MessengerService::setListener(): user id " + userId;
    // The id becomes the name of the user's outbox folder.
    const bool usable = !userId.isEmpty() && m_processor
        && m_processor->isSafeId(userId, m_processor->messagesDir().path() + QStringLiteral("/outbox/") + userId);
    if (!usable) {
        if (!userId.isEmpty())
            qWarning().noquote() << "MessengerService::setListener(): refused the user id " + userId;
        result.addResult(QStringLiteral("listening"), false);
        return false;
    }
    if (m_listeners.value(userId) != httpSocketId) {
        qDebug().noquote() << "MessengerService::setListener(): httpSocketId=" + httpSocketId;
        m_listeners.insert(userId, httpSocketId);
    }
    result.addResult(QStringLiteral("listening"), true);
    return true;
}

bool MessengerService::setListener(CPluginCommand &command, CPluginResult &result, const QString &httpSocketId)
{
    const QString userId = command.parameter(QStringLiteral("userId")).toString();
    if (!setListener(userId, httpSocketId, result))
        return false;
    // After the reply: the stored items follow the answer down the new listener connection.
    QMetaObject::invokeMethod(m_processor, "processOutbox", Qt::QueuedConnection, Q_ARG(QString, userId));
    return true;
}

void MessengerService::internalHttpSocketDisconnected(const QString &httpSocketId)
{
    qDebug().noquote() << "MessengerService::httpSocketDisconnected(): httpSocketId=" + httpSocketId;
    // Every user of the closed connection loses the entry; one left behind would name a closed
    // connection and take that user's pushes.
    QStringList users;
    for (auto it = m_listeners.cbegin(); it != m_listeners.cend(); ++it) {
        if (it.value() == httpSocketId)
            users << it.key();
    }
    for (const QString &user : qAsConst(users))
        m_listeners.remove(user);
    if (!users.isEmpty())
        qDebug().noquote() << "MessengerService::httpSocketDisconnected(): removed " + QString::number(users.size())
                                  + " sockets, for users " + users.join(QLatin1Char(','));
}
