/*
 * Answers the messenger's internal command channel: a POSTed command document is parsed, its name
 * is looked up in a dispatch table, and the handler's findings go back as a result document. A
 * client that sends setListener keeps its connection open, and the map from user id to socket id
 * then leads pushes down it. Action messages that cannot be pushed are stored through the
 * processor, and mail work is filed with it for the queued or the inbox run, as m_bQueue says. The
 * start has a fixed order: the base service, the HTTP server, the timetable, the processor with
 * its sender, and last the settings, which need the processor.
 */
#include "messengerservice.h"

#include "ccriteria.h"
#include "cplugincommand.h"
#include "cpluginresult.h"
#include "databaseentry.h"
#include "databasefield.h"
#include "databasetable.h"
#include "httpserver.h"
#include "inisettings.h"
#include "inisettingscheck.h"
#include "inisettingsex.h"
#include "logging.h"
#include "message.h"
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
#include <QHash>
#include <QTimer>
#include <QtDebug>

#include <climits>

#include <cstdio>

namespace {

const char MailMonitorTable[] = "quv_messenger_mail_monitor";
// These stand in for ini values that are missing or out of range. The two day counts equal the
// initial values of the matching members in MessagingProcessor.
const int DefaultReminderDays = 7;
const int DefaultBackupDays = 30;
const int DefaultAnswerTimeoutSeconds = 300;

} // namespace

DatabaseTable MessengerService::mailMonitorTable()
{
    // Column flags as the framework's own catalogue columns have them: nullable, nothing else.
    struct Column
    {
        const char *name;
        QVariant::Type type;
        // Set for the string columns; the byte array, date and integer columns pass 0.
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
        // The id column is the key and the one column that may not be null: the three flags come
        // out as true, false, false for "id" and as false, false, true for "sender".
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
    // The same three flags as the key column of the mail monitor table: key, and not nullable.
    table.addDatabaseField(DatabaseField(QStringLiteral("id"), QVariant::Int, 0, true, false, false));
    table.addDatabaseField(DatabaseField(QStringLiteral("schedule"), QVariant::String, 255));
    return table;
}

using Handler = void (*)(MessengerService *, CPluginCommand &, CPluginResult &, const QString &);

// The dispatch table; a name not in it answers with only "command".
const QHash<QString, Handler> &handlers()
{
    // Built once, at the first call. The lambdas capture nothing, so they convert to the plain
    // function pointer type; that is why the service comes in as an argument.
    static const QHash<QString, Handler> table{
        {QStringLiteral("setListener"),
         [](MessengerService *s, CPluginCommand &c, CPluginResult &r, const QString &id) { s->setListener(c, r, id); }},
        {QStringLiteral("sendMessage"),
         [](MessengerService *s, CPluginCommand &c, CPluginResult &r, const QString &id) { s->sendMessage(c, r, id); }},
        {QStringLiteral("sendMail"),
         [](MessengerService *s, CPluginCommand &c, CPluginResult &r, const QString &id) { s->sendMail(c, r, id); }},
        {QStringLiteral("sendNotificationMessages"),
         [](MessengerService *s, CPluginCommand &c, CPluginResult &r, const QString &id) { s->sendNotificationMessages(c, r, id); }},
        {QStringLiteral("sendScriptMessage"),
         [](MessengerService *s, CPluginCommand &c, CPluginResult &r, const QString &id) { s->sendScriptMessage(c, r, id); }},
        {QStringLiteral("sendSystemMessage"),
         [](MessengerService *s, CPluginCommand &c, CPluginResult &r, const QString &id) { s->sendSystemMessage(c, r, id); }},
        {QStringLiteral("sendActionMessage"),
         [](MessengerService *s, CPluginCommand &c, CPluginResult &r, const QString &id) { s->sendActionMessage(c, r, id); }},
        {QStringLiteral("sendActionMessages"),
         [](MessengerService *s, CPluginCommand &c, CPluginResult &r, const QString &id) { s->sendActionMessages(c, r, id); }},
        {QStringLiteral("RunTask"),
         [](MessengerService *s, CPluginCommand &, CPluginResult &, const QString &) { s->processor()->sendQueuedMessages(); }},
        {QStringLiteral("refreshSchedule"),
         [](MessengerService *s, CPluginCommand &c, CPluginResult &r, const QString &) {
             // The text is taken out of the command here. An empty one is refused by
             // refreshSchedule, as it splits into one part and not six.
             s->refreshSchedule(c.parameter(QStringLiteral("schedule")).toString(), r);
         }},
    };
    return table;
}

} // namespace

MessengerService::MessengerService(int argc, char **argv, const QString &name)
    : QUVServiceBase(argc, argv, QUVServices::baseName(QUVServices::SvcMessenger), name)
{
    setServiceDescription(QStringLiteral("The service is sending messages between client users and sending emails."));
    // Lambdas without captures, which fit the two crypt functions to callbacks taking the data and
    // the key.
    IniSettings::setCryptFunctions(
        [](const QByteArray &data, const QByteArray &key) { return QUVSymetricCrypt::encrypt(data, key); },
        [](const QByteArray &data, const QByteArray &key) { return QUVSymetricCrypt::decrypt(data, key); });
    // Command documents carrying recipients can only be read once these types are registered.
    MessengerUserInfoList();
    MessengerUserInfo();
    // Must come before the ini name is set: the next line builds that name from serviceId().
    setServiceId(QUVServices::id(QUVServices::SvcMessenger));
    setSpecialIni(serviceId() + QStringLiteral(".ini"));
    setRegistersDependentCompanies(true);
    // Both tables join the framework's list during construction, so they are in it before start()
    // runs the base class's start.
    frameworkTables().append(mailMonitorTable());
    frameworkTables().append(messengerSettingsTable());
}

MessengerService::~MessengerService() = default;

// The range begins at 0, so zero days is a setting of its own and does not fall back to the
// default; a negative number does.
int MessengerService::daysSetting(const IniSettings *ini, const QString &key, int defaultDays)
{
    return IniSettingsCheck(ini).integerOr(key, 0, INT_MAX, defaultDays);
}

// INT_MAX / 1000 is 2147483, nearly 25 days in seconds. Times 1000 that gives 2147483000, just
// under INT_MAX, so a caller may multiply without overflow. Zero is out of range here, unlike for
// the day counts.
int MessengerService::secondsSetting(const IniSettings *ini, const QString &key, int defaultSeconds)
{
    // The callers count in milliseconds, which must still fit.
    return IniSettingsCheck(ini).integerOr(key, 1, INT_MAX / 1000, defaultSeconds);
}

// Takes a text in two steps: the count of fields first, then a search for the next run.
bool MessengerService::isUsableSchedule(const QString &text)
{
    // Empty parts are skipped, so blanks at the ends or several in a row do not count: "0 0  8 * *
    // ?" still has six fields. refreshSchedule asks for more than this.
    if (text.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts).size() != 6)
        return false;
    bool ok = false;
    // The search starts at the present moment, so the text must have a run still to come; that it
    // parses is not enough.
    Timetable::fromTimesList({text}).findNextEntry(QDateTime::currentDateTime(), &ok);
    return ok;
}

// True only when *schedule was filled and holds something. The refusals before the timetable is
// set leave *schedule as the caller passed it, and the caller then works with the inbox run.
bool MessengerService::readQueueSchedule(Schedule *schedule)
{
    MessengerSettingsEntry row;
    DatabaseDriver *driver = databaseDriver();
    // Without a driver this check is skipped, and the look-up below decides alone.
    if (driver && !driver->tableExists(globalDatabase(), row.tableName())) {
        qDebug().noquote() << "MessengerService::start: no table " + row.tableName() + "; commands go to the inbox run";
        return false;
    }
    // Starts as true, so a look-up that never sets it counts as failed.
    bool failed = true;
    // There are no criteria, so the order decides which row counts when the table holds several:
    // the one with the lowest id comes first.
    const CSortOrder byId{qMakePair(QStringLiteral("id"), Qt::AscendingOrder)};
    // The last error is the thread's last failure, not this call's: an empty table fails
    // nothing, and an older error (another table) would pose as the reason.
    const QString errorBefore = DatabaseEntry::lastError();
    DatabaseEntry::findEntry(globalDatabase(), &row, CCriteria(), &failed, byId);
    if (failed) {
        const QString error = DatabaseEntry::lastError();
        qDebug().noquote() << "MessengerService::start: no messenger settings row"
                                  + (error != errorBefore ? QStringLiteral("; ") + error : QString());
        return false;
    }
    if (!isUsableSchedule(row.schedule())) {
        qWarning().noquote() << "MessengerService::start: the mail timetable \"" + row.schedule()
                                    + "\" is no six-field cron text with a next run; commands go to the inbox run";
        return false;
    }
    schedule->setTimetable(Timetable::fromTimesList({row.schedule()}));
    qDebug() << "MessengerService::start: timetable().size=" << schedule->timetable().size();
    // A timetable without entries must not switch the queue on, since no run would ever empty it.
    return !schedule->isEmpty();
}

// The server comes before the processor, so a missing port ends the start with no processor made.
// The timetable is read before startProcessor, which hands it on, and applyProcessorSettings comes
// after it because it uses m_processor unchecked.
void MessengerService::start()
{
    QUVServiceBase::start();
    if (!isStartSucceeded())
        return;
    if (!startListening()) {
        // The base start has already succeeded at this point, so it has to be undone and its
        // success flag taken back here.
        stopInStart();
        setStartSucceeded(false);
        return;
    }
    Schedule schedule;
    // From here on this flag decides where handOverMailCommand files its work; refreshSchedule may
    // still set it to true while the service runs.
    m_bQueue = readQueueSchedule(&schedule);
    qInfo().noquote() << QStringLiteral("MessengerService::start: m_bQueue=") + (m_bQueue ? "true" : "false");
    startProcessor(schedule);
    applyProcessorSettings();
    qDebug("MessengerService::start: 9");
    afterStart();
    qDebug("MessengerService::start: end");
}

// Starts the internal server, then the sweep of quiet connections, which calls that server and so
// cannot come first. False means no port was found, and start() then gives up.
bool MessengerService::startListening()
{
    int port = 0;
    if (!startInternalHttpServer(port)) {
        std::fprintf(stderr, "Server port is not defined for service %s!\n", qPrintable(serviceName()));
        logMessage(QStringLiteral("Server port is not defined for service %1!").arg(serviceName()), Error);
        return false;
    }
    // Listener connections wait for pushes for as long as their user keeps them open.
    internalHttpServer()->setConnectionMode(HttpServer::ConnectionKeepOpen);
    const QString idleKey = QStringLiteral("channelIdleTimeout");
    // The setting is in seconds and the sweep counts in milliseconds; the upper limit in
    // secondsSetting keeps this product within an int.
    startIdleSweep(secondsSetting(specialIni().data(), idleKey, DefaultChannelIdleSeconds) * 1000);
    qInfo().noquote() << "MessengerService::start: listening on internal port " + QString::number(port);
    return true;
}

// Makes the processor and its sender and hands them what they need, in an order that matters:
// signals first, then sender, database, schedule and folder, and only then the calls that put the
// processor to work.
void MessengerService::startProcessor(const Schedule &schedule)
{
    qDebug("MessengerService::start: 1");
    // The service is the parent, so it owns the processor and deletes it; the same holds for the
    // sender below.
    m_processor = new MessagingProcessor(this);
    // Connected before the folder is set, so a failure the processor reports during its set-up
    // already reaches the service.
    connect(m_processor, &MessagingProcessor::serviceMessage, this, &MessengerService::serviceMessage);
    // Picks the overload that returns its outcome through a reference. Both objects live in one
    // thread, so the slot runs inside the emit and the processor can read the status straight
    // after it; a queued call could not carry that back.
    connect(m_processor, &MessagingProcessor::sendResponse, this,
            QOverload<const QString &, const QByteArray &, int &>::of(&MessengerService::sendUserResponse));

    QString folder = specialIni()->value(QStringLiteral("messagingFolder")).trimmed();
    // A missing setting and one of blanks alone both end up at a path built from the service id.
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
    // The QPointer turns null when the driver is deleted, so the processor can tell that its
    // driver is gone until databaseReopened brings the new one.
    m_processor->setDatabase(globalDatabase(), QPointer<DatabaseDriver>(databaseDriver()));
    m_processor->setSchedule(schedule);
    m_processor->setMessagingFolder(folder);
    m_processor->setSenderEmail(commonIni()->value(QStringLiteral("notificationSenderEmail")));
    qInfo().noquote() << "MessengerService::start: message folder " + folder;
    qDebug("MessengerService::start: 4");
    // Needs the folder set above. It runs before the period timer is started, so files left in
    // "temp" by an earlier stop are dealt with before the timer can expire.
    m_processor->restoreTempMessages();
    m_processor->startPeriodTimer();
    qDebug("MessengerService::start: 5");
}

// Reads the day counts and the answer timeout from the special ini and passes them on. It must
// follow startProcessor, as m_processor is used without a check.
void MessengerService::applyProcessorSettings()
{
    const QString reminderKey = QStringLiteral("userRemindersDeleteDays");
    const QString backupKey = QStringLiteral("backupFilesDeleteDays");
    const int reminderDays = daysSetting(specialIni().data(), reminderKey, DefaultReminderDays);
    const int backupDays = daysSetting(specialIni().data(), backupKey, DefaultBackupDays);
    qInfo("MessengerService::start: userRemindersDeleteDays=%d backupFilesDeleteDays=%d", reminderDays, backupDays);
    // One day count goes to two places: here to the base service for the reminders table, by its
    // date_added column, and below to the processor.
    addDeleteTableEntries(QStringLiteral("quv_user_reminders"), QStringLiteral("date_added"), reminderDays, QString());
    m_processor->setUserRemindersDeleteDays(reminderDays);
    m_processor->setBackupFilesDeleteDays(backupDays);
    const QString timeoutKey = QStringLiteral("mailAnswerTimeout");
    // Passed on in seconds, as setAnswerTimeout takes them, while the idle timeout is multiplied
    // before it is handed over.
    m_processor->setAnswerTimeout(secondsSetting(specialIni().data(), timeoutKey, DefaultAnswerTimeoutSeconds));
}

// The processor and its sender keep what the start gave them; a reconnect closed that handle and
// deleted that driver, so without the new ones no monitor row would be written again.
void MessengerService::databaseReopened()
{
    // The two checks cover a reconnect that comes before startProcessor has made these objects.
    if (m_sender)
        m_sender->setDatabase(globalDatabase());
    if (m_processor)
        m_processor->setDatabase(globalDatabase(), QPointer<DatabaseDriver>(databaseDriver()));
}

void MessengerService::stop()
{
    QUVServiceBase::stop();
}

// ---- command channel and listener connections ----

void MessengerService::startIdleSweep(int idleMsecs)
{
    // Both values are set before the timer starts: the sweep compares times read from this clock
    // with this limit.
    m_channelIdleMsecs = idleMsecs;
    m_channelClock.start();
    // A connection that never sends a request is the server's to end; one that did is kept
    // there for good (a listener waits for pushes), so the sweep ends those that are no
    // listener.
    internalHttpServer()->setIdleTimeout(idleMsecs);
    // The timer is made and connected once; a second call only starts it again with the new
    // period, so the sweep never runs twice per expiry.
    if (!m_idleSweep) {
        m_idleSweep = new QTimer(this);
        connect(m_idleSweep, &QTimer::timeout, this, &MessengerService::sweepIdleConnections);
    }
    // A quarter of the limit, held between 50 ms and 30 s: a limit of 40 s is checked each 10 s,
    // one of 300 s would give 75 s and is cut to 30 s. A quiet connection therefore outlives its
    // limit by about one period at most.
    m_idleSweep->start(qBound(50, idleMsecs / 4, 30000));
}

// Ends connections that sent a request once, have been quiet for longer than the limit and serve
// no listening user. Their entries are not removed here; internalHttpSocketDisconnected does that
// when the server reports the end.
void MessengerService::sweepIdleConnections()
{
    const qint64 now = m_channelClock.elapsed();
    // Taken once before the walk, as values() builds a new list at each call.
    const QList<QString> listening = m_listeners.values();
    QStringList quiet;
    for (auto it = m_channelLastRequest.cbegin(); it != m_channelLastRequest.cend(); ++it) {
        // The limit itself still passes: with a limit of 1000 ms and a last request at 5000, the
        // connection stays at 6000 and is due at 6001.
        if (now - it.value() > m_channelIdleMsecs && !listening.contains(it.key()))
            quiet << it.key();
    }
    // Apart from the walk: a close may report the disconnection at once, which drops the entry.
    for (const QString &socketId : qAsConst(quiet))
        internalHttpServer()->closeConnection(socketId);
}

void MessengerService::newInternalRequest(const QHttpRequestHeader &header, const QByteArray &data,
                                          const QString &httpSocketId)
{
    // Noted before the checks, so a refused request counts as activity too. The first entry for a
    // socket is also what brings the connection under the sweep.
    m_channelLastRequest.insert(httpSocketId, m_channelClock.elapsed());
    // Every command pays for this path; the debug lines cost nothing while debug is off.
    const bool debug = logPasses(QtDebugMsg);
    if (debug)
        qDebug("MessengerService::newRequest(): begin");
    if (header.method().compare(QLatin1String("POST"), Qt::CaseInsensitive) != 0) {
        refuse(405, QStringLiteral("the method ") + header.method() + QStringLiteral(" is not POST"), httpSocketId);
        return;
    }
    // A plain search of the bytes, which turns away foreign bodies before the parser has to work
    // on them.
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
    // Added before the dispatch, so the answer names the command even when no handler takes it.
    result.addResult(QStringLiteral("command"), name);
    // value() gives a null pointer for a name that is not in the table; the request is then still
    // answered, with status 200.
    if (const Handler handler = handlers().value(name))
        handler(this, command, result, httpSocketId);
    // The choice goes by the command's name and not by its outcome: a refused setListener also
    // leaves its connection open, but without an entry in m_listeners, so the sweep ends it once
    // it has been quiet too long.
    writeResponse(result.serialize(), httpSocketId, name != QLatin1String("setListener"), true);
    if (debug)
        qDebug("MessengerService::newRequest(): end");
}

// Answers with a bare status and no body. The zero length tells the client that nothing follows,
// and the close header that this connection takes no further command.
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

// Writes both replies and pushes. The result tells whether the server took the bytes for that
// socket, and the callers decide by it whether a message counts as delivered.
bool MessengerService::writeResponse(const QByteArray &body, const QString &httpSocketId, bool close, bool flush)
{
    // An empty body is answered as 404 and without a content type; a body gives 200.
    QHttpResponseHeader header(body.isEmpty() ? 404 : 200, QString(), 1, 1);
    if (!body.isEmpty())
        header.setValue(QStringLiteral("Content-Type"), QStringLiteral("text/html; charset=utf-8"));
    header.setValue(QStringLiteral("Server"), QStringLiteral("messengerservice"));
    header.setContentLength(body.size());
    // Left out for pushes and for the setListener reply, because a listener connection has to last
    // beyond a single response.
    if (close)
        header.setValue(QStringLiteral("Connection"), QStringLiteral("close"));
    HttpServer *server = internalHttpServer();
    // The server's answer tells whether the connection still exists; a push to a gone one must
    // not count as delivered.
    const bool written = server && server->sendResponse(header, body, httpSocketId);
    // Flushed only after a successful write, which also proves that the server pointer is not
    // null.
    if (written && flush)
        server->flushSocket(httpSocketId);
    return written;
}

// Tells three outcomes apart: no user id given, no listener reached, and pushed.
int MessengerService::sendUserResponse(const QString &userId, const QByteArray &bytes)
{
    if (userId.isEmpty())
        return NoUser;
    const QString socketId = m_listeners.value(userId);
    // A user without an entry and one whose connection refuses the write give the same answer,
    // since in both cases nothing was delivered.
    if (socketId.isEmpty() || !writeResponse(bytes, socketId, false, true))
        return NoListener;
    return Pushed;
}

// The form the processor's sendResponse signal is connected to; the outcome goes back through the
// reference.
void MessengerService::sendUserResponse(const QString &userId, const QByteArray &bytes, int &status)
{
    status = sendUserResponse(userId, bytes);
}

// Makes the connection the user's listener. The answer's "listening" entry is set either way, and
// false is returned when the id was refused.
bool MessengerService::setListener(const QString &userId, const QString &httpSocketId, CPluginResult &result)
{
    qDebug().noquote() << "MessengerService::setListener(): user id " + userId;
    // The id becomes the name of the user's outbox folder.
    const bool usable = !userId.isEmpty() && m_processor
        && m_processor->isSafeUserId(userId);
    if (!usable) {
        // An empty id is refused without a warning; one that holds something unusable is logged.
        if (!userId.isEmpty())
            qWarning().noquote() << "MessengerService::setListener(): refused the user id " + userId;
        result.addResult(QStringLiteral("listening"), false);
        return false;
    }
    // One listener per user: a newer connection replaces the older one, which the sweep may then
    // end unless it serves another user. The reverse is allowed, as several user ids may share one
    // socket.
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
    // A refused id must not reach processOutbox, which works on the folder named after it.
    if (!setListener(userId, httpSocketId, result))
        return false;
    // After the reply: the stored items follow the answer down the new listener connection.
    QMetaObject::invokeMethod(m_processor, "processOutbox", Qt::QueuedConnection, Q_ARG(QString, userId));
    return true;
}

void MessengerService::internalHttpSocketDisconnected(const QString &httpSocketId)
{
    if (logPasses(QtDebugMsg))
        qDebug().noquote() << "MessengerService::httpSocketDisconnected(): httpSocketId=" + httpSocketId;
    // Without this the sweep would go on finding the closed socket and try to close it again at
    // each expiry.
    m_channelLastRequest.remove(httpSocketId);
    // Every user of the closed connection loses the entry; one left behind would name a closed
    // connection and take that user's pushes.
    QStringList users;
    // The keys are collected first and removed afterwards, as removing from the map during the
    // walk would invalidate the iterator.
    for (auto it = m_listeners.cbegin(); it != m_listeners.cend(); ++it) {
        // Compared by socket and not by user: someone who has already listened again over a new
        // connection has another socket id here and keeps the entry.
        if (it.value() == httpSocketId)
            users << it.key();
    }
    for (const QString &user : qAsConst(users))
        m_listeners.remove(user);
    if (!users.isEmpty())
        qDebug().noquote() << "MessengerService::httpSocketDisconnected(): removed " + QString::number(users.size())
                                  + " sockets, for users " + users.join(QLatin1Char(','));
}

// ---- messenger commands ----

void MessengerService::reportListening(const CPluginCommand &command, CPluginResult &result)
{
    // Both are needed: the user the question is about, and the caller's wish to have "listening"
    // in the answer.
    if (!command.hasParameter(QStringLiteral("userId")) || !command.hasReturnKey(QStringLiteral("listening")))
        return;
    // The requesting connection closes after its reply: made the user's listener it would take
    // the pushes meant for the user's real one. The answer only tells whether there is one.
    const QString userId = command.parameter(QStringLiteral("userId")).toString();
    result.addResult(QStringLiteral("listening"), !userId.isEmpty() && !m_listeners.value(userId).isEmpty());
}

// Sends the whole command document down the user's listener connection and leaves it open. False
// means no listener or a refused write; nothing is stored for later. The handler name serves the
// log line alone.
bool MessengerService::pushToUser(const char *handler, const QString &userId, const CPluginCommand &command)
{
    const QString socketId = m_listeners.value(userId);
    if (socketId.isEmpty())
        return false;
    qDebug("MessengerService::%s(): socket found", handler);
    return writeResponse(command.serialize(), socketId, false, true);
}

bool MessengerService::broadcast(const CPluginCommand &command)
{
    // A copy: a push may run the event loop's disconnects before the loop ends.
    const QMap<QString, QString> listeners = m_listeners;
    // Serialized once, as each listener gets the same bytes. A socket that serves two users gets
    // them twice, once per entry.
    const QByteArray bytes = command.serialize();
    bool sent = false;
    // The write stands before the "|| sent", so it runs for each listener; the other way round the
    // first success would stop the rest. The outcome is true when at least one took the message.
    for (auto it = listeners.cbegin(); it != listeners.cend(); ++it)
        sent = writeResponse(bytes, it.value(), false, true) || sent;
    return sent;
}

void MessengerService::sendMessage(CPluginCommand &command, CPluginResult &result, const QString &)
{
    qDebug("MessengerService::sendMessage: begin");
    const QByteArray bytes = command.parameter(QStringLiteral("mailMessage")).toByteArray();
    // Ends before the other entries are made, so the answer then holds neither "sent" nor
    // "listening".
    if (bytes.isEmpty()) {
        qWarning("MessengerService::sendMessage(): null message");
        return;
    }
    const Message message(bytes);
    const QString receiver = message.receiverUserId();
    qDebug().noquote() << "MessengerService::sendMessage(): receiverUserId " + receiver;
    bool sent = false;
    if (!receiver.isEmpty()) {
        // A user who does not listen misses the live push, and it is not stored for later as an
        // action message would be.
        if (!m_listeners.contains(receiver))
            qWarning("MessengerService::sendMessage(): no socket; user is not logged in");
        else
            sent = pushToUser("sendMessage", receiver, command);
    }
    // Runs whether or not the push worked: the push brings the command to the user's client, while
    // this hands the message itself to the processor. "sent" speaks of the push alone.
    m_processor->sendMessage(message);
    if (command.hasReturnKey(QStringLiteral("sent")))
        result.addResult(QStringLiteral("sent"), sent);
    reportListening(command, result);
    qDebug("MessengerService::sendMessage: end");
}

void MessengerService::sendMail(CPluginCommand &command, CPluginResult &result, const QString &)
{
    const QString receiver = command.parameter(QStringLiteral("receiverEmail")).toString();
    const QString connectionId = command.parameter(QStringLiteral("internalConnectionId")).toString();
    qDebug().noquote() << "MessengerService::sendMail: internalConnectionId=" + connectionId;
    // Two forms of the command: a receiver address selects the plain texts, and without one a
    // serialized message is expected. "ok" is added only by the second form, and only when its
    // bytes are not empty.
    if (!receiver.isEmpty()) {
        m_processor->sendMail(command.parameter(QStringLiteral("senderEmail")).toString(), {receiver},
                              command.parameter(QStringLiteral("subject")).toString(),
                              command.parameter(QStringLiteral("message")).toString(), connectionId);
    } else {
        const QByteArray bytes = command.parameter(QStringLiteral("mailMessage")).toByteArray();
        if (!bytes.isEmpty()) {
            Message message(bytes);
            qDebug() << "MessengerService::sendMail: dsn=" << message.dsn();
            // The connection id travels as user data of this Message object, so the bytes sent
            // back below stay as they came.
            message.setUserData(QVariantMap{{QStringLiteral("internalConnectionId"), connectionId}});
            // A blocking call: the reply to the caller waits until the outcome is known, and that
            // outcome is the "ok" value.
            result.addResult(QStringLiteral("ok"), m_processor->sendMailBlocking(message));
            result.addResult(QStringLiteral("mailMessage"), bytes);
        }
    }
    reportListening(command, result);
}

// Files mail work on disk through the processor and reports what became of it: "stored" for the
// queued run, "sending" for the inbox run, "error" when the write failed. m_bQueue alone chooses
// between the first two.
void MessengerService::handOverMailCommand(const char *handler, const CPluginCommand &command, CPluginResult &result)
{
    QString error;
    bool written = false;
    QString status;
    if (m_bQueue) {
        qDebug("MessengerService::%s(): store command", handler);
        written = m_processor->queueMessageCommand(command, &error);
        status = QStringLiteral("stored");
    } else {
        qDebug("MessengerService::%s(): send command", handler);
        written = m_processor->saveMessageCommand(command, &error);
        status = QStringLiteral("sending");
        // A delay of zero runs the inbox once control is back in the event loop, after this
        // request has been answered, so the caller does not wait for the composing. It is started
        // only when there is a new file to take up.
        if (written)
            QTimer::singleShot(0, m_processor, &MessagingProcessor::sendInboxMessages);
    }
    // Work that was not stored will never run: the caller must not hear that it will.
    if (!written) {
        qWarning().noquote() << QStringLiteral("MessengerService::%1(): not stored: ").arg(QLatin1String(handler)) + error;
        status = QStringLiteral("error");
        result.setError(error);
    }
    result.addResult(QStringLiteral("email_status"), status);
}

// Files the command as it came and pushes nothing: the receivers are not looked at here, and the
// mails are composed later, in the processor's run.
void MessengerService::sendNotificationMessages(CPluginCommand &command, CPluginResult &result, const QString &)
{
    handOverMailCommand("sendNotificationMessages", command, result);
    result.addResult(QStringLiteral("uid"), command.parameter(QStringLiteral("uid")));
    reportListening(command, result);
}

namespace {

MessengerUserInfoList receiverList(const QVariant &value)
{
    // A value of another type, or none, gives an empty list, so the callers' loops simply find no
    // receiver.
    if (value.canConvert<MessengerUserInfoList>())
        return qvariant_cast<MessengerUserInfoList>(value);
    return MessengerUserInfoList();
}

} // namespace

// Tries the push, stores the message when that fails, and writes both outcomes into `receiver`.
// True means the caller has to put this receiver into the mail command; the caller then sets the
// mail status itself.
bool MessengerService::handleActionReceiver(const char *handler, MessengerUserInfo &receiver, const CPluginCommand &message)
{
    const QString userId = receiver.userId();
    // The handler's name also selects behaviour, so the callers must pass exactly these names and
    // not a free log text.
    const bool single = qstrcmp(handler, "sendActionMessage") == 0;
    qDebug().noquote() << QStringLiteral("MessengerService::%1(): %2").arg(QLatin1String(handler), single ? QStringLiteral("next user ") : QStringLiteral("next receiver ")) + userId;
    // An id that may not become a folder name is neither pushed, stored nor mailed: its mail
    // and outbox files would land outside the user's folder.
    if (!m_processor->isSafeUserId(userId)) {
        qWarning().noquote() << QStringLiteral("MessengerService::%1(): refused user id ").arg(QLatin1String(handler)) + userId;
        // Mail status 3 is used wherever no mail is to be sent; notification status 0 stands for
        // neither pushed nor stored.
        receiver.setMailStatus(3);
        receiver.setNotificationStatus(0);
        return false;
    }
    const int emailSend = receiver.emailSend();
    // The first half of the mail decision. Receivers who want mail only when not logged in are
    // added below, in the branch where the push did not work.
    bool mail = emailSend == MessengerUserInfo::AlwaysSendEmail;
    int notification = 0;
    // A push the connection refuses (gone since it listened) is no delivery: the message is
    // stored for the user's next listener, as for a user who does not listen.
    if (!m_listeners.value(userId).isEmpty() && writeResponse(message.serialize(), m_listeners.value(userId), false, true)) {
        notification = 1;
    } else {
        qDebug().noquote() << QStringLiteral("MessengerService::%1(): no socket; user is not logged in; ").arg(QLatin1String(handler)) + userId;
        // With OnNotLoggedInSendEmail, a user reached by the push ends with notification 1 and no
        // mail; the same user without a listener has the message stored, gets notification 2 and
        // is mailed as well.
        mail = mail || emailSend == MessengerUserInfo::OnNotLoggedInSendEmail;
        // 0: neither pushed nor stored, so nothing will reach the user's client.
        notification = m_processor->storeMessage(message) ? 2 : 0;
    }
    qDebug("MessengerService::%s(): bSendMail%s%s", handler, single ? "=" : " ", mail ? "true" : "false");
    receiver.setNotificationStatus(notification);
    if (!mail) {
        receiver.setMailStatus(3);
        return false;
    }
    // Mail was wanted but has nowhere to go, so the receiver is kept out of the mail command. The
    // push or the stored message above still stands.
    if (receiver.email().isEmpty()) {
        if (single) {
            qWarning().noquote() << "MessengerService::sendActionMessage(): email address for user is empty " + userId;
            receiver.setMailStatus(6);
        }
        return false;
    }
    return true;
}

void MessengerService::sendActionMessage(CPluginCommand &command, CPluginResult &result, const QString &)
{
    const MessengerUserInfoList receivers = receiverList(command.parameter(QStringLiteral("receivers")));
    qDebug() << "MessengerService::sendActionMessage(): receivers " << receivers;
    MessengerUserInfoList mailList;
    MessengerUserInfoList statuses;
    // A copy, so that the changes made for each receiver do not touch the command that is filed
    // for mailing. Its receiver list is blanked, so no client is sent the names and addresses of
    // the others.
    CPluginCommand message(command);
    message.addParameter(QStringLiteral("receivers"), QVariant());
    for (const MessengerUserInfo &entry : receivers) {
        if (entry.userId().isEmpty())
            continue;
        // The statuses are written into this copy; the mail list below takes the entry as it came.
        MessengerUserInfo receiver(entry);
        message.addParameter(QStringLiteral("receiverUserId"), receiver.userId());
        if (handleActionReceiver("sendActionMessage", receiver, message)) {
            qDebug("MessengerService::sendActionMessage(): m_bQueue=%s", m_bQueue ? "true" : "false");
            mailList.append(entry);
            // Matches the choice in handOverMailCommand: 4 while commands are queued for the
            // timetable, 5 while they go to the inbox run.
            receiver.setMailStatus(m_bQueue ? 4 : 5);
        }
        // Mailed or not, each receiver with an id gets a status. Of three entries, one without an
        // id, one pushed without mail and one to be mailed, two end up here and one in mailList.
        statuses.append(receiver);
    }
    if (mailList.isEmpty()) {
        result.addResult(QStringLiteral("email_status"), QStringLiteral("no_mail"));
    } else {
        // The full list is replaced by those due for mail, so the processor's run does not write
        // to receivers who were served by the push alone.
        command.addParameter(QStringLiteral("receivers"), QVariant::fromValue(mailList));
        handOverMailCommand("sendActionMessage", command, result);
    }
    result.addResult(QStringLiteral("uid"), command.parameter(QStringLiteral("uid")));
    result.addResult(QStringLiteral("statuses"), QVariant::fromValue(statuses));
    reportListening(command, result);
}

void MessengerService::sendActionMessages(CPluginCommand &command, CPluginResult &result, const QString &)
{
    const QVariantList messages = command.parameter(QStringLiteral("messages")).toList();
    const QVariant senderUserId = command.parameter(QStringLiteral("senderUserId"));
    const QVariant senderEmail = command.parameter(QStringLiteral("senderEmail"));
    // Maps a user id to the messages that user is to be mailed, each message's position leading to
    // the user's position in its receiver list. A user who is second in message 0 and first in
    // message 2 gets {"0": 1, "2": 0}.
    QVariantMap mailIndex;
    MessengerUserInfoList statuses;
    for (int m = 0; m < messages.size(); ++m) {
        qDebug("MessengerService::sendActionMessages(): next message begin");
        const QVariantMap map = messages.at(m).toMap();
        const MessengerUserInfoList receivers = receiverList(map.value(QStringLiteral("receivers")));
        qDebug() << "MessengerService::sendActionMessages(): receivers count " << receivers.size();
        for (int r = 0; r < receivers.size(); ++r) {
            MessengerUserInfo receiver(receivers.at(r));
            const QString userId = receiver.userId();
            // Skipped without removing the entry, so the positions kept in mailIndex still fit the
            // original lists.
            if (userId.isEmpty())
                continue;
            // Built afresh for each receiver under the name of the single form, so a client sees
            // the same kind of command whichever way it was sent.
            CPluginCommand message;
            message.setCommand(QStringLiteral("sendActionMessage"));
            message.addParameter(QStringLiteral("senderUserId"), senderUserId);
            message.addParameter(QStringLiteral("senderEmail"), senderEmail);
            for (const char *key : {"emailSubject", "emailMessage", "action", "docData"})
                message.addParameter(QLatin1String(key), map.value(QLatin1String(key)));
            message.addParameter(QStringLiteral("receiverUserId"), userId);
            if (handleActionReceiver("sendActionMessages", receiver, message)) {
                // toMap() gives a copy, so the extended map has to be put back under the user id
                // below.
                QVariantMap entries = mailIndex.value(userId).toMap();
                entries.insert(QString::number(m), r);
                mailIndex.insert(userId, entries);
                receiver.setMailStatus(m_bQueue ? 4 : 5);
            }
            statuses.append(receiver);
        }
        qDebug("MessengerService::sendActionMessages(): next message end");
    }
    qDebug() << "MessengerService::sendActionMessages(): send messages count " << mailIndex.size();
    if (mailIndex.isEmpty()) {
        result.addResult(QStringLiteral("email_status"), QStringLiteral("no_mail"));
    } else {
        // The index takes the place of the receivers while "messages" stays in the command; the
        // positions in the index can only be resolved against that list.
        command.addParameter(QStringLiteral("receivers"), mailIndex);
        handOverMailCommand("sendActionMessages", command, result);
    }
    result.addResult(QStringLiteral("uid"), command.parameter(QStringLiteral("uid")));
    result.addResult(QStringLiteral("statuses"), QVariant::fromValue(statuses));
    reportListening(command, result);
}

// Pushes to one user or to all listeners and stores nothing: whoever does not listen now will not
// get the message later. The two callers differ only in how they recognise a message for everyone.
void MessengerService::sendLiveMessage(const char *handler, const QString &receiver, bool toAll,
                                       CPluginCommand &command, CPluginResult &result)
{
    qDebug().noquote() << QStringLiteral("MessengerService::%1(): receiverUserId ").arg(QLatin1String(handler)) + receiver;
    bool sent = false;
    if (toAll) {
        qDebug("MessengerService::%s(): bradcast", handler);
        sent = broadcast(command);
    } else if (!receiver.isEmpty()) {
        if (!m_listeners.contains(receiver))
            qWarning("MessengerService::%s(): no socket; user is not logged in", handler);
        else
            sent = pushToUser(handler, receiver, command);
    } else {
        qWarning("MessengerService::%s(): receiver user id not set", handler);
    }
    // The outcome is added only when the caller asked for it; for a broadcast true means that at
    // least one listener took the message.
    if (command.hasReturnKey(QStringLiteral("sent")))
        result.addResult(QStringLiteral("sent"), sent);
    reportListening(command, result);
}

void MessengerService::sendScriptMessage(CPluginCommand &command, CPluginResult &result, const QString &)
{
    const QString receiver = command.parameter(QStringLiteral("receiverUserId")).toString();
    // Everyone is addressed by this marker; an empty receiver is not a broadcast here and ends in
    // a warning with nothing sent.
    sendLiveMessage("sendScriptMessage", receiver, receiver == QLatin1String("[BROADCAST]"), command, result);
}

void MessengerService::sendSystemMessage(CPluginCommand &command, CPluginResult &result, const QString &)
{
    const QString receiver = command.parameter(QStringLiteral("receiverUserId")).toString();
    // Here an empty receiver is what addresses everyone, so a missing user id reaches all
    // listeners.
    sendLiveMessage("sendSystemMessage", receiver, receiver.isEmpty(), command, result);
}

// Replaces the timetable of the running service; nothing here writes the settings row that the
// next start reads. Stricter than the start about blanks: "0 0  8 * * ?" splits into seven parts
// at single blanks and is refused, though isUsableSchedule alone would take it.
void MessengerService::refreshSchedule(const QString &text, CPluginResult &result)
{
    qDebug("MessengerService::refreshSchedule(): begin");
    // Single blanks as the start's timetable row has them, and a text the cron parser takes
    // with a next run: anything else would hold mail in the queue for a digest that never runs.
    if (text.split(QLatin1Char(' ')).size() != 6 || !isUsableSchedule(text)) {
        qWarning().noquote() << "MessengerService::refreshSchedule(): refused the timetable \"" + text + "\"";
        // The refusal leaves both the queue flag and the earlier schedule as they were, and the
        // caller learns the reason.
        result.setError(QStringLiteral("the timetable \"") + text
                        + QStringLiteral("\" is no six-field cron text with a next run"));
        return;
    }
    Schedule schedule;
    schedule.setTimetable(Timetable::fromTimesList({text}));
    qDebug() << "MessengerService::refreshSchedule: timetable().size=" << schedule.timetable().size();
    // Turns the queue on even when the start found no usable timetable; mail commands from now on
    // wait for the timetable's run.
    m_bQueue = true;
    m_processor->setSchedule(schedule);
    qDebug("MessengerService::refreshSchedule(): end");
}
