#include "sqlqueueservice.h"

#include "cplugincommand.h"
#include "databasesettingsmodel.h"
#include "httpserver.h"
#include "inisettings.h"
#include "inisettingscheck.h"
#include "inisettingsex.h"
#include "logging.h"
#include "qhttprequestheader.h"
#include "qhttpresponseheader.h"
#include "quvservices.h"
#include "quvsymetriccrypt.h"
#include "sqlthread.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QRegularExpression>
#include <QThread>
#include <QTimerEvent>
#include <QtDebug>

#include <malloc.h>

#include <cstdio>

namespace {

const char DefaultConnection[] = "_default_";
// The query domain of the SQL threads this service hands its statements to.
const int QueueDomain = 10;
const int BatchDelayMsecs = 1000;
const int DefaultMaxQueueDelaySeconds = 10;
const int DefaultStopWaitSeconds = 30;
const int MaxDelaySeconds = 86400;
// A statement in a debug line is cut to this many characters.
const int LoggedStatementLength = 200;
// The most statements whose room the waiting set keeps between runs.
const int MaxKeptWaitingCapacity = 131072;
// After a purge of this many windows the freed memory is handed back to the system.
const int TrimAfterPurged = 10000;
// How often the lists handed over are looked at while some are out.
const int HandedCheckMsecs = 200;
// The most statements of one connection that wait for its database to come back; past it the
// oldest go, with a warning.
const int MaxRequeuedPerConnection = 100000;
// A connection that stays down is warned about again at least this often.
const qint64 OpenFailureWarningMsecs = 60000;

// The repeat key: the connection and the statement, so that one statement for two companies
// is two statements. `prefix` is the connection's part (keyPrefix); `hash` is reused, as the
// key is made for every statement of every request.
QByteArray keyPrefix(const QString &connectionName)
{
    const QByteArray name = connectionName.toUtf8();
    return QByteArray::number(name.size()) + ':' + name;
}

QByteArray statementKey(QCryptographicHash &hash, const QByteArray &prefix, const QString &statement)
{
    hash.reset();
    hash.addData(prefix);
    hash.addData(statement.toUtf8());
    return hash.result();
}

QString loggableStatement(const QString &statement)
{
    return statement.size() > LoggedStatementLength ? statement.left(LoggedStatementLength) + QStringLiteral("...")
                                                    : statement;
}

QHostAddress plainAddress(const QHostAddress &address)
{
    bool ok = false;
    const quint32 v4 = address.toIPv4Address(&ok);
    return ok && address.protocol() == QAbstractSocket::IPv6Protocol ? QHostAddress(v4) : address;
}

} // namespace

SqlQueueService::SqlQueueService(int argc, char **argv, const QString &name)
    : QUVServiceBase(argc, argv, QUVServices::baseName(QUVServices::SvcSqlQueue), name)
    , m_clock([] { return QDateTime::currentDateTime(); })
{
    setServiceDescription(QStringLiteral("The service is managing sql queries in Quv Zarn."));
    IniSettings::setCryptFunctions(
        [](const QByteArray &data, const QByteArray &key) { return QUVSymetricCrypt::encrypt(data, key); },
        [](const QByteArray &data, const QByteArray &key) { return QUVSymetricCrypt::decrypt(data, key); });
    setServiceId(QUVServices::id(QUVServices::SvcSqlQueue));
    setSpecialIni(serviceId() + QStringLiteral(".ini"));
    setRegistersDependentCompanies(true);
}

// Statements still waiting are dropped; stop has handed them over already.
// Lists handed over and still running are waited for (bounded, as at the stop): the process may
// end right after this, and the SQL threads would run on without their connections' registry.
SqlQueueService::~SqlQueueService()
{
    waitForHandedWork();
}

void SqlQueueService::setClock(const Clock &clock)
{
    m_clock = clock;
}

int SqlQueueService::maxQueueDelayMsecs(const QString &text)
{
    IniSettings one;
    one.setValue(QStringLiteral("maxQueueDelay"), text);
    return maxQueueDelayMsecs(&one);
}

int SqlQueueService::maxQueueDelayMsecs(const IniSettings *ini)
{
    // Past a day the timer's milliseconds would not fit; nobody waits that long for a batch.
    return IniSettingsCheck(ini).integerOr(QStringLiteral("maxQueueDelay"), 1, MaxDelaySeconds, DefaultMaxQueueDelaySeconds)
        * 1000;
}

int SqlQueueService::stopQueueWaitMsecs(const QString &text)
{
    IniSettings one;
    one.setValue(QStringLiteral("stopQueueWait"), text);
    return stopQueueWaitMsecs(&one);
}

int SqlQueueService::stopQueueWaitMsecs(const IniSettings *ini)
{
    return IniSettingsCheck(ini).integerOr(QStringLiteral("stopQueueWait"), 0, MaxDelaySeconds, DefaultStopWaitSeconds) * 1000;
}

QList<QHostAddress> SqlQueueService::parsePeers(const QString &text)
{
    static const QRegularExpression separators(QStringLiteral("[,\\s]+"));
    QList<QHostAddress> peers;
    for (const QString &entry : text.split(separators, Qt::SkipEmptyParts)) {
        const QHostAddress address(entry);
        if (address.isNull())
            qWarning().noquote() << "SqlQueueService::parsePeers: not an address in sqlQueuePeers: " + entry;
        else
            peers.append(plainAddress(address));
    }
    return peers;
}

bool SqlQueueService::peerAllowed(const QString &peer, const QList<QHostAddress> &peers)
{
    const QHostAddress address = plainAddress(QHostAddress(peer));
    if (address.isNull())
        return false;
    if (address.isLoopback())
        return true;
    for (const QHostAddress &allowed : peers) {
        if (allowed.isEqual(address))
            return true;
    }
    return false;
}

void SqlQueueService::readOwnSettings()
{
    const QSharedPointer<IniSettingsEx> ini = specialIni();
    m_maxQueueDelayMsecs = maxQueueDelayMsecs(ini.data());
    m_stopWaitMsecs = stopQueueWaitMsecs(ini.data());
    m_peers = parsePeers(ini ? ini->value(QStringLiteral("sqlQueuePeers")) : QString());
}

void SqlQueueService::reloadSettings()
{
    QUVServiceBase::reloadSettings();
    readOwnSettings();
}

void SqlQueueService::start()
{
    QUVServiceBase::start();
    if (!isStartSucceeded()) {
        qWarning("SqlQueueService::start: failed");
        return;
    }
    int port = 0;
    if (!startInternalHttpServer(port)) {
        const QString text = QStringLiteral("Server port is not defined for service %1!").arg(serviceName());
        std::fprintf(stderr, "Server port is not defined for service %s!\n", serviceName().toLocal8Bit().constData());
        std::fflush(stderr);
        logMessage(text, Error);
        qWarning().noquote() << "SqlQueueService::start: " + text;
        stopInStart();
        setStartSucceeded(false);
        return;
    }
    qInfo().noquote() << "SqlQueueService::start: listening on internal port " + QString::number(port);
    readOwnSettings();
    registerConnections();
    // The status subscriber's connection stays open after its answer, for the notices that
    // follow.
    if (internalHttpServer())
        internalHttpServer()->setConnectionMode(HttpServer::ConnectionKeepOpen);
    afterStart();
    qInfo().noquote() << "SqlQueueService::start: end";
}

// The URLs carry passwords: only the names reach the log.
void SqlQueueService::registerConnections()
{
    DatabaseSettingsModel model(commonIni());
    // The start has enciphered the file's passwords.
    model.setPasswordEncrypted(true);
    model.load();
    SqlThread::setDatabaseParameters(model.connectionUrl(0), QString::fromLatin1(DefaultConnection));
    QStringList names{QString::fromLatin1(DefaultConnection)};
    QSqlDatabase db = globalDatabase();
    for (const QVariant &company : dependentCompanies(db)) {
        const QVariantMap map = company.toMap();
        const QString name = map.value(QStringLiteral("companyId")).toString();
        SqlThread::setDatabaseParameters(map.value(QStringLiteral("database")).toString(), name);
        names << name;
    }
    qInfo().noquote() << "SqlQueueService::start: connections " + names.join(QStringLiteral(", "));
}

void SqlQueueService::stop()
{
    // Every statement accepted so far was answered 200; it runs before the service goes.
    m_timer.stop();
    m_purgeTimer.stop();
    processQueue();
    waitForHandedWork();
    // What a broken connection sent back in that run gets one more, on a fresh connection.
    bool waiting = false;
    for (const QStringList &list : qAsConst(m_queries))
        waiting = waiting || !list.isEmpty();
    if (waiting) {
        processQueue();
        waitForHandedWork();
    }
    m_handedTimer.stop();
    // A connection that cannot be opened at the stop keeps its statements from running.
    for (auto it = m_queries.cbegin(); it != m_queries.cend(); ++it) {
        if (!it.value().isEmpty())
            qWarning().noquote() << QStringLiteral("SqlQueueService::stop: %1 statement(s) for connection \"%2\" dropped: "
                                                   "the connection could not be opened")
                                        .arg(it.value().size())
                                        .arg(it.key());
    }
    QUVServiceBase::stop();
}

void SqlQueueService::waitForHandedWork()
{
    QDeadlineTimer deadline(m_stopWaitMsecs);
    for (const Handed &handed : qAsConst(m_handed)) {
        while (!handed.future.isFinished() && !deadline.hasExpired())
            QThread::msleep(10);
    }
    collectHanded();
    for (const Handed &handed : qAsConst(m_handed)) {
        if (!handed.future.isFinished())
            qWarning().noquote() << QStringLiteral("SqlQueueService::stop: %1 statement(s) for connection \"%2\" "
                                                   "were not finished within %3 ms and may be lost")
                                        .arg(handed.count)
                                        .arg(handed.connectionName)
                                        .arg(m_stopWaitMsecs);
    }
    m_handed.clear();
}

bool SqlQueueService::writeResponse(const QByteArray &qbaResponse, const QString &httpSocketId, bool close, bool bFlush)
{
    Q_UNUSED(qbaResponse)
    Q_UNUSED(httpSocketId)
    Q_UNUSED(close)
    Q_UNUSED(bFlush)
    return true;
}

void SqlQueueService::addQueries(const QStringList &queries, const QString &connectionName, int expires)
{
    QStringList &list = m_queries[connectionName];
    const qint64 now = m_clock().toMSecsSinceEpoch();
    const bool debug = logPasses(QtDebugMsg);
    const QByteArray prefix = keyPrefix(connectionName);
    QCryptographicHash hash(QCryptographicHash::Sha1);
    int accepted = 0;
    int dropped = 0;
    for (const QString &statement : queries) {
        // A blank statement does nothing in the database but fail.
        if (statement.trimmed().isEmpty())
            continue;
        const QByteArray key = statementKey(hash, prefix, statement);
        if (m_waiting.contains(key))
            continue;
        auto window = m_expires.find(key);
        if (window != m_expires.end() && now < window.value()) {
            ++dropped;
            continue;
        }
        if (window == m_expires.end()) {
            if (expires > 0) {
                m_expires.insert(key, now + qint64(expires) * 1000);
                m_expiryOrder.insert(now + qint64(expires) * 1000, key);
            }
        } else if (expires != 0) {
            window.value() = now + qint64(expires) * 1000;
            m_expiryOrder.insert(window.value(), key);
        } else {
            m_expires.erase(window);
        }
        if (m_waiting.isEmpty())
            m_oldestWaiting.start();
        m_waiting.insert(key);
        list.append(statement);
        ++accepted;
        if (debug)
            qDebug().noquote() << "SqlQueueService::addQueries: " + connectionName + ": " + loggableStatement(statement);
    }
    if (debug)
        qDebug().noquote() << QStringLiteral("SqlQueueService::addQueries: %1 accepted, %2 dropped for %3")
                                  .arg(accepted)
                                  .arg(dropped)
                                  .arg(connectionName);
    restartTimer();
    if (!m_expiryOrder.isEmpty() && (m_expiryOrder.firstKey() <= now || !m_purgeTimer.isActive()))
        purgeExpired();
}

void SqlQueueService::restartTimer()
{
    int interval = BatchDelayMsecs;
    // A sender that never pauses for a second must not hold the batch back for ever.
    if (!m_waiting.isEmpty())
        interval = int(qBound<qint64>(0, m_maxQueueDelayMsecs - m_oldestWaiting.elapsed(), BatchDelayMsecs));
    m_timer.start(interval, this);
}

void SqlQueueService::timerEvent(QTimerEvent *event)
{
    if (event->timerId() == m_purgeTimer.timerId()) {
        m_purgeTimer.stop();
        purgeExpired();
        return;
    }
    if (event->timerId() == m_handedTimer.timerId()) {
        collectHanded();
        return;
    }
    if (event->timerId() != m_timer.timerId())
        return;
    m_timer.stop();
    processQueue();
}

void SqlQueueService::purgeExpired()
{
    const qint64 now = m_clock().toMSecsSinceEpoch();
    int purged = 0;
    auto it = m_expiryOrder.begin();
    while (it != m_expiryOrder.end() && it.key() <= now) {
        auto window = m_expires.find(it.value());
        // A renewed window has a later entry of its own.
        if (window != m_expires.end() && window.value() == it.key()) {
            m_expires.erase(window);
            ++purged;
        }
        it = m_expiryOrder.erase(it);
    }
    if (purged >= TrimAfterPurged)
        ::malloc_trim(0);
    m_purgeTimer.stop();
    if (it != m_expiryOrder.end())
        m_purgeTimer.start(int(qBound<qint64>(BatchDelayMsecs, it.key() - now, 3600 * 1000)), this);
}

void SqlQueueService::processQueue()
{
    collectHanded();
    QSet<QString> out;
    for (const Handed &handed : qAsConst(m_handed))
        out.insert(handed.connectionName);
    QStringList handedNames;
    bool held = false;
    for (auto it = m_queries.begin(); it != m_queries.end(); ++it) {
        if (it.value().isEmpty())
            continue;
        // A list still out may yet come back in part, to run before these; and a connection has
        // room for one list in doubt only.
        if (out.contains(it.key())) {
            held = true;
            continue;
        }
        handOver(it.key(), it.value());
        handedNames << it.key();
    }
    if (held) {
        // What waits behind a list still out stays a repeat of its new copies.
        forgetWaiting(handedNames);
    } else {
        // A sender that posts as much again should not pay for growing the set request by request.
        const int peak = qMin(m_waiting.size(), MaxKeptWaitingCapacity);
        m_waiting.clear();
        m_waiting.reserve(peak);
    }
    for (const QString &name : qAsConst(handedNames))
        m_queries[name].clear();
    if (!m_handed.isEmpty() && !m_handedTimer.isActive())
        m_handedTimer.start(HandedCheckMsecs, this);
}

void SqlQueueService::handOver(const QString &connectionName, const QStringList &statements)
{
    SqlThread *thread = SqlThread::instance(QueueDomain, connectionName);
    Handed handed;
    handed.connectionName = connectionName;
    handed.count = statements.size();
    handed.statements = statements;
    const InDoubt doubt = m_inDoubt.take(connectionName);
    // Requeued statements lead the list.
    if (doubt.transaction != 0 && !doubt.statements.isEmpty() && statements.mid(0, doubt.statements.size()) == doubt.statements) {
        handed.firstTransaction = doubt.transaction;
        handed.firstCount = doubt.statements.size();
    }
    handed.future = handed.firstTransaction != 0
        ? thread->resumeQueries(statements, handed.firstTransaction, handed.firstCount)
        : thread->executeQueries(statements, nullptr, QVariant(), false, SqlThread::NoQueryFlags);
    qDebug().noquote() << QStringLiteral("SqlQueueService::processQueue: %1 statement(s) for %2")
                              .arg(handed.count)
                              .arg(handed.connectionName);
    m_handed.append(handed);
}

void SqlQueueService::forgetWaiting(const QStringList &connectionNames)
{
    QCryptographicHash hash(QCryptographicHash::Sha1);
    for (const QString &name : connectionNames) {
        const QByteArray prefix = keyPrefix(name);
        for (const QString &statement : qAsConst(m_queries[name]))
            m_waiting.remove(statementKey(hash, prefix, statement));
    }
}

void SqlQueueService::collectHanded()
{
    bool requeued = false;
    bool finished = false;
    for (int i = 0; i < m_handed.size();) {
        const Handed &handed = m_handed.at(i);
        if (!handed.future.isFinished()) {
            ++i;
            continue;
        }
        const SqlQueryData &data = handed.future.data();
        // A thread that never reached the database names no driver: nothing of the list ran.
        if (!data.isOk() && data.driverName().isEmpty()) {
            requeue(handed, 0, handed.firstTransaction, handed.firstCount);
            reportOpenFailure(handed.connectionName, data.errorString());
            requeued = true;
        } else if (data.lostAt() >= 0) {
            requeue(handed, data.lostAt(), data.lostTransaction(), data.lostCount());
            reportLost(handed, data.lostAt(), data.errorString());
            requeued = true;
        } else {
            reportOpened(handed.connectionName, handed.count);
        }
        finished = finished || !m_queries.value(handed.connectionName).isEmpty();
        m_handed.removeAt(i);
    }
    if (m_handed.isEmpty())
        m_handedTimer.stop();
    // Statements held back behind a list that is back now go at the next run.
    if ((requeued || finished) && !m_timer.isActive())
        restartTimer();
}

// A database that is down fails every run, one a second: the first failure is a warning, and
// then only a count of held statements that doubled or halved since the last warning, or a
// minute without one; the failures in between go to the debug log.
void SqlQueueService::reportOpenFailure(const QString &connectionName, const QString &error)
{
    OpenFailures &f = m_openFailures[connectionName];
    ++f.failures;
    const int held = m_queries.value(connectionName).size();
    const qint64 now = m_clock().toMSecsSinceEpoch();
    const bool warn = f.failures == 1 || held >= 2 * f.warnedHeld || 2 * held <= f.warnedHeld
        || now - f.warnedAt >= OpenFailureWarningMsecs;
    const QString text = QStringLiteral("SqlQueueService::processQueue: connection \"%1\" cannot be opened "
                                        "(failure %2 in a row): %3 statement(s) wait for the next run: %4")
                             .arg(connectionName)
                             .arg(f.failures)
                             .arg(held)
                             .arg(error);
    if (!warn) {
        qDebug().noquote() << text;
        return;
    }
    qWarning().noquote() << text;
    f.warnedHeld = held;
    f.warnedAt = now;
}

// Once per loss: the runs that fail to open the connection again are counted as open failures.
void SqlQueueService::reportLost(const Handed &handed, int ran, const QString &error)
{
    OpenFailures &f = m_openFailures[handed.connectionName];
    f.lost = true;
    qWarning().noquote() << QStringLiteral("SqlQueueService::processQueue: connection \"%1\" was lost during a run: "
                                           "%2 of %3 statement(s) ran, %4 wait for a fresh connection: %5")
                                .arg(handed.connectionName)
                                .arg(ran)
                                .arg(handed.count)
                                .arg(handed.count - ran)
                                .arg(error);
}

void SqlQueueService::reportOpened(const QString &connectionName, int handedCount)
{
    const auto it = m_openFailures.constFind(connectionName);
    if (it == m_openFailures.constEnd())
        return;
    const QString after = it->lost && it->failures == 0 ? QStringLiteral("after it was lost")
                                                        : QStringLiteral("after %1 failed run(s)").arg(it->failures);
    qInfo().noquote() << QStringLiteral("SqlQueueService::processQueue: connection \"%1\" is open again %2; %3 statement(s) "
                                        "it held were handed over")
                             .arg(connectionName, after)
                             .arg(handedCount);
    m_openFailures.erase(it);
}

void SqlQueueService::requeue(const Handed &handed, int from, qint64 transaction, int inDoubt)
{
    const qint64 now = m_clock().toMSecsSinceEpoch();
    const QByteArray prefix = keyPrefix(handed.connectionName);
    QCryptographicHash hash(QCryptographicHash::Sha1);
    // Those in doubt go back whole, window or repeat or not: whether they ran is told by their
    // transaction, which holds all of them or none.
    const int doubtEnd = transaction != 0 ? qMin(from + qMax(inDoubt, 0), int(handed.statements.size())) : from;
    QStringList kept = handed.statements.mid(from, doubtEnd - from);
    if (!kept.isEmpty())
        m_inDoubt.insert(handed.connectionName, InDoubt{kept, transaction});
    int expired = 0;
    for (int i = doubtEnd; i < handed.statements.size(); ++i) {
        const QString &statement = handed.statements.at(i);
        const QByteArray key = statementKey(hash, prefix, statement);
        // Its sender gave it a window: past that window it is no longer wanted.
        const auto window = m_expires.constFind(key);
        if (window != m_expires.constEnd() && now >= window.value()) {
            ++expired;
            continue;
        }
        if (m_waiting.contains(key))
            continue;
        m_waiting.insert(key);
        kept << statement;
    }
    if (expired > 0)
        qWarning().noquote() << QStringLiteral("SqlQueueService::processQueue: %1 statement(s) for connection \"%2\" "
                                               "dropped: their window passed while the connection could not be opened")
                                    .arg(expired)
                                    .arg(handed.connectionName);
    QStringList &list = m_queries[handed.connectionName];
    if (list.isEmpty() && !kept.isEmpty() && m_waiting.size() == kept.size() - (doubtEnd - from))
        m_oldestWaiting.start();
    list = kept + list;
    trimRequeued(handed.connectionName, doubtEnd - from);
}

// The oldest go first, but never one of those in doubt at the head: the list would no longer
// begin with them, and they would run again unasked.
void SqlQueueService::trimRequeued(const QString &connectionName, int inDoubt)
{
    QStringList &list = m_queries[connectionName];
    if (list.size() <= MaxRequeuedPerConnection)
        return;
    const int over = list.size() - MaxRequeuedPerConnection;
    qWarning().noquote() << QStringLiteral("SqlQueueService::processQueue: %1 statement(s) for connection \"%2\" "
                                           "dropped: more than %3 wait for the connection")
                                .arg(over)
                                .arg(connectionName)
                                .arg(MaxRequeuedPerConnection);
    const QByteArray prefix = keyPrefix(connectionName);
    QCryptographicHash hash(QCryptographicHash::Sha1);
    for (int i = inDoubt; i < inDoubt + over; ++i)
        m_waiting.remove(statementKey(hash, prefix, list.at(i)));
    list.erase(list.begin() + inDoubt, list.begin() + inDoubt + over);
}

QMap<QString, QStringList> SqlQueueService::waitingQueries() const
{
    return m_queries;
}

void SqlQueueService::newInternalRequest(const QHttpRequestHeader &header, const QByteArray &data,
                                         const QString &httpSocketId)
{
    if (refusePeer(header, httpSocketId))
        return;
    if (header.value(QStringLiteral("command")) == QLatin1String("QueryDisabledStatus")) {
        m_ccHttpSocketId = httpSocketId;
        sendStatusNotice(httpSocketId);
        return;
    }
    if (header.method().compare(QLatin1String("POST"), Qt::CaseInsensitive) != 0) {
        QUVServiceBase::newInternalRequest(header, data, httpSocketId);
        return;
    }
    if (data == "enable" || data == "disable") {
        m_bDisabled = data == "disable";
        qInfo().noquote() << "SqlQueueService::newInternalRequest: queue " + QString::fromLatin1(data) + "d";
        if (!m_ccHttpSocketId.isEmpty())
            sendStatusNotice(m_ccHttpSocketId);
        answerEmpty(200, QStringLiteral("OK"), httpSocketId);
        return;
    }
    if (m_bDisabled) {
        answerBatch(httpSocketId);
        return;
    }
    if (data.contains("PluginCommand")) {
        if (!queueCommand(data)) {
            answerEmpty(400, QStringLiteral("Bad Request"), httpSocketId);
            return;
        }
    } else {
        queuePlainLines(data);
    }
    answerBatch(httpSocketId);
}

bool SqlQueueService::refusePeer(const QHttpRequestHeader &header, const QString &httpSocketId)
{
    const QString peer = internalHttpServer() ? internalHttpServer()->peerAddress(httpSocketId) : QString();
    if (peerAllowed(peer, m_peers))
        return false;
    qWarning().noquote() << "SqlQueueService::newInternalRequest: refused " + header.method() + " from " + peer
                                + ": neither loopback nor listed in sqlQueuePeers";
    answerEmpty(403, QStringLiteral("Forbidden"), httpSocketId);
    return true;
}

void SqlQueueService::sendStatusNotice(const QString &httpSocketId)
{
    QHttpResponseHeader notice(200, QStringLiteral("OK"), 1, 1);
    notice.setValue(QStringLiteral("command"), QStringLiteral("DisabledStatusChange"));
    notice.setValue(QStringLiteral("status"), m_bDisabled ? QStringLiteral("disabled") : QStringLiteral("enabled"));
    sendInternalResponse(notice, QByteArray(), httpSocketId);
}

// An answer without a body: the switches (whose poster waits for an answer like every other
// client) and refusals.
void SqlQueueService::answerEmpty(int status, const QString &reason, const QString &httpSocketId)
{
    QHttpResponseHeader answer(status, reason, 1, 1);
    answer.setValue(QStringLiteral("Server"), QStringLiteral("SqlQueueService"));
    answer.setContentLength(0);
    sendAndFlush(answer, QByteArray(), httpSocketId);
}

void SqlQueueService::answerBatch(const QString &httpSocketId)
{
    QHttpResponseHeader answer(200, QString(), 1, 1);
    answer.setValue(QStringLiteral("Content-Type"), QStringLiteral("text/html; charset=utf-8"));
    answer.setValue(QStringLiteral("Server"), QStringLiteral("SqlQueueService"));
    if (m_bDisabled) {
        sendAndFlush(answer, QByteArrayLiteral("disabled"), httpSocketId);
        return;
    }
    answer.setContentLength(0);
    sendAndFlush(answer, QByteArray(), httpSocketId);
}

void SqlQueueService::sendAndFlush(const QHttpResponseHeader &header, const QByteArray &body, const QString &httpSocketId)
{
    sendInternalResponse(header, body, httpSocketId);
    if (internalHttpServer())
        internalHttpServer()->flushSocket(httpSocketId);
}

bool SqlQueueService::queueCommand(const QByteArray &data)
{
    CPluginCommand command;
    if (!command.deserialize(data)) {
        qWarning("SqlQueueService::newInternalRequest: refused a command document that does not parse");
        return false;
    }
    const QString companyId = command.parameter(QStringLiteral("companyId")).toString();
    const bool dependent = command.parameter(QStringLiteral("dependent")).toBool();
    const QVariant queries = command.parameter(QStringLiteral("queries"));
    const QStringList statements = queries.type() == QVariant::StringList
        ? queries.toStringList()
        : queries.toString().split(QLatin1Char('\n'));
    const QString name = dependent && !companyId.isEmpty() ? companyId : QString::fromLatin1(DefaultConnection);
    qDebug().noquote() << "SqlQueueService::newInternalRequest: command for " + name + ", database "
                              + command.parameter(QStringLiteral("dbName")).toString();
    addQueries(statements, name, command.parameter(QStringLiteral("expires")).toInt());
    return true;
}

void SqlQueueService::queuePlainLines(const QByteArray &data)
{
    const int nul = data.indexOf('\0');
    const QString text = QString::fromUtf8(data.constData(), nul < 0 ? data.size() : nul);
    addQueries(text.split(QLatin1Char('\n')), QString::fromLatin1(DefaultConnection), 0);
}
