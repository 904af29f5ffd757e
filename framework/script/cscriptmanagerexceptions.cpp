// The script manager's exception log: the relayed exception signal, the script monitor and
// exception rows of monitored runs, the worker reports of exceptions and script messages, and
// the debug echo of script log lines.
#include "cscriptmanager.h"

#include "cscriptengine.h"
#include "databaseentry.h"
#include "json.h"
#include "logging.h"
#include "scriptedapplicationinterface.h"
#include "scriptjson.h"
#include "scriptprojectloader.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDebug>
#include <QHash>
#include <QMutex>
#include <QMutexLocker>

#include <cstdio>

namespace {

// writeMonitorRow adds a row to the monitor table when a monitored engine is set up.
// logExceptionStats later marks that row as failed and adds a separate row to the exception table.
const char kMonitorTable[] = "quv_cc_scripts_monitor";
const char kExceptionTable[] = "quv_cc_script_exceptions";
// Qt date pattern that gives 17 digits, from the year down to the millisecond.
// uniqueWithinMillisecond resets its counters when this stamp changes, so a coarser pattern would
// keep texts in its table longer, and a finer one would make the running number pointless.
const char kStampFormat[] = "yyyyMMddhhmmsszzz";

// Monitoring needs both a host interface and a service name. The two methods that write database
// rows test this first, so a null interface is harmless and a host without a service name leaves
// no rows.
bool monitored(const ScriptedApplicationInterface *application)
{
    return application && !application->serviceName().isEmpty();
}

// Accepts whatever sender() returns: a null pointer, an object of another class or an engine
// without a loader all give an empty name instead of a crash.
QString projectNameOf(const QObject *sender)
{
    const auto *engine = qobject_cast<const CScriptEngine *>(sender);
    return engine && engine->projectLoader() ? engine->projectLoader()->projectName() : QString();
}

// The length must be the byte count of the encoded body, not the character count of its text,
// because the receiver uses it to find the end of the body.
QHttpRequestHeader workerMessageHeader(const char *type, int length)
{
    QHttpRequestHeader header(QStringLiteral("POST"), QStringLiteral("/"), 1, 1);
    header.setValue(QStringLiteral("WorkerRequestType"), QString::fromLatin1(type));
    header.setValue(QStringLiteral("ContentType"), QStringLiteral("application/json"));
    header.setContentLength(length);
    return header;
}

// Builds the whole line first and writes it in one call, then flushes so that it shows at once.
// The echo must stay off standard output, because postMessage writes worker messages there when no
// other channel is set.
void writeStandardError(const char *level, const QString &text)
{
    const QString line = QTime::currentTime().toString(QStringLiteral("hh:mm:ss.zzz")) + QLatin1String(" - ")
        + QLatin1String(level) + text + QLatin1Char('\n');
    const QByteArray bytes = line.toLatin1();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stderr);
    std::fflush(stderr);
}

} // namespace

// The stamp decides when counting starts afresh, the text is what gets counted. Three calls with
// the same stamp and the text "a" return "a", "a_1" and "a_2"; the next call with another stamp
// and "a" returns "a" again.
QString CScriptManager::uniqueWithinMillisecond(const QString &stamp, const QString &text)
{
    // Ids are made of the time to the millisecond and a few names; a text repeated within the
    // same millisecond (two exceptions, or two runs of projects of one name for two companies)
    // gets a running number, so that its row is not lost to a key clash.
    static QMutex mutex;
    // Both statics are shared by every manager and thread of the process, so they may be touched
    // only while the mutex is held.
    static QString currentStamp;
    static QHash<QString, int> seen;
    QMutexLocker lock(&mutex);
    // Dropping the old counters keeps the table down to the texts of one millisecond.
    if (stamp != currentStamp) {
        currentStamp = stamp;
        seen.clear();
    }
    // For a new text, operator[] inserts 0 and the post-increment returns that 0 while storing 1,
    // so the first use stays without a suffix.
    const int earlier = seen[text]++;
    return earlier == 0 ? text : text + QLatin1Char('_') + QString::number(earlier);
}

// Joins the stamp and the process id, so that processes writing to the same table in the same
// millisecond get different ids. With process id 4711 the id is the stamp plus "_4711", and a
// second exception in that millisecond gets "_4711_1".
QString CScriptManager::nextExceptionId(const QDateTime &now)
{
    const QString stamp = now.toString(QLatin1String(kStampFormat));
    return uniqueWithinMillisecond(stamp, stamp + QLatin1Char('_') + QString::number(QCoreApplication::applicationPid()));
}

// The SHA-1 hash gives an id of 40 hex digits, however long the project name is.
QString CScriptManager::monitorRowId(const QDateTime &now, const QString &project)
{
    const QString stamp = now.toString(QLatin1String(kStampFormat));
    // The running number has to go in before hashing: two equal source texts would hash to the
    // same id.
    const QString source = uniqueWithinMillisecond(
        stamp, stamp + QLatin1Char('_') + QString::number(QCoreApplication::applicationPid()) + QLatin1Char('_') + project);
    return QString::fromLatin1(QCryptographicHash::hash(source.toLatin1(), QCryptographicHash::Sha1).toHex());
}

// Adds the project name to an engine's exception signal. The name comes from sender(), so this
// must be reached through a signal connection; a direct call would report an empty project name.
void CScriptManager::slotException(int iLine, const QString &qsLine, const QString &qsError,
                                   const QStringList &qslBacktrace)
{
    emit exception(projectNameOf(sender()), iLine, qsLine, qsError, qslBacktrace);
}

// Registers an engine with the monitor and prepares it for logExceptionStats. Call it once per
// engine: a second call would connect the signal again, and every later exception would be logged
// twice.
void CScriptManager::writeMonitorRow(CScriptEngine *pEngine)
{
    if (!monitored(m_pApplication))
        return;
    const QString project = pEngine->projectLoader() ? pEngine->projectLoader()->projectName() : QString();
    const qint64 pid = QCoreApplication::applicationPid();
    const QString id = monitorRowId(QDateTime::currentDateTime(), project);

    QVariantMap values;
    values.insert(QStringLiteral("id"), id);
    values.insert(QStringLiteral("processid"), m_pApplication->processIdText());
    values.insert(QStringLiteral("service"), m_pApplication->serviceName());
    values.insert(QStringLiteral("pid"), pid);
    values.insert(QStringLiteral("project"), project);
    // A failed insert is only logged. The id is still stored and the signal still connected, so
    // the script runs on and its exceptions still reach the exception table.
    if (!DatabaseEntry::addEntry(m_pApplication->monitorDatabase(), QString::fromLatin1(kMonitorTable), values))
        qWarning().noquote() << "CScriptManager::loadScriptProject: monitor row not written: "
                                    + DatabaseEntry::lastError();
    // logExceptionStats reads this property back to find the monitor row that belongs to the
    // engine.
    pEngine->setProperty("entryId", id);
    connect(pEngine, &CScriptEngine::exception, this, &CScriptManager::logExceptionStats);
}

// Records an exception of a monitored engine in both tables. The two writes are independent: if
// the monitor row can't be updated, the exception row is still attempted.
void CScriptManager::logExceptionStats(int iLine, const QString &qsLine, const QString &qsError,
                                       const QStringList &qslBacktrace)
{
    Q_UNUSED(qslBacktrace)
    if (!monitored(m_pApplication))
        return;
    // The engine is known only through sender(), so a direct call ends here without writing
    // anything.
    auto *engine = qobject_cast<CScriptEngine *>(sender());
    if (!engine)
        return;
    const QSqlDatabase db = m_pApplication->sessionDatabase();
    const QString service = m_pApplication->serviceName();
    const qint64 pid = QCoreApplication::applicationPid();

    QVariantMap monitor;
    monitor.insert(QStringLiteral("id"), engine->property("entryId").toString());
    monitor.insert(QStringLiteral("service"), service);
    monitor.insert(QStringLiteral("pid"), pid);
    // This is a flag, not a count. A further exception of the same engine writes 1 again with its
    // own text, while the exception table gets one more row.
    monitor.insert(QStringLiteral("error"), 1);
    monitor.insert(QStringLiteral("error_string"), qsError.left(255));
    if (!DatabaseEntry::updateEntry(db, QString::fromLatin1(kMonitorTable), monitor,
                                    {QStringLiteral("id"), QStringLiteral("pid")},
                                    {QStringLiteral("error"), QStringLiteral("error_string")}))
        qWarning().noquote() << "CScriptManager::logExceptionStats: monitor row not updated: "
                                    + DatabaseEntry::lastError();

    // One reading of the clock serves both the id and the time column, so the stamp inside the id
    // matches the row's time.
    const QDateTime now = QDateTime::currentDateTime();
    QVariantMap row;
    row.insert(QStringLiteral("id"), nextExceptionId(now));
    row.insert(QStringLiteral("service"), service);
    row.insert(QStringLiteral("pid"), pid);
    row.insert(QStringLiteral("project"), projectNameOf(engine));
    row.insert(QStringLiteral("log"), global_log_filename);
    // The column holds 255 characters; a longer text would cost the whole row on databases
    // that enforce the length.
    row.insert(QStringLiteral("error_string"), qsError.left(255));
    row.insert(QStringLiteral("time"), now);
    row.insert(QStringLiteral("line"), iLine);
    row.insert(QStringLiteral("line_string"), qsLine);
    if (!DatabaseEntry::addEntry(db, QString::fromLatin1(kExceptionTable), row))
        qWarning().noquote() << "CScriptManager::logExceptionStats: exception row not written: "
                                    + DatabaseEntry::lastError();
}

void CScriptManager::logException(int iLine, const QString &qsLine, const QString &qsError,
                                  const QStringList &qslBacktrace)
{
    qDebug() << "CScriptManager::logException(): " << iLine << qsLine << qsError << qslBacktrace;
    QVariantMap map;
    map.insert(QStringLiteral("line"), iLine);
    map.insert(QStringLiteral("line_string"), qsLine);
    map.insert(QStringLiteral("error"), qsError);
    map.insert(QStringLiteral("backtrace"), qslBacktrace);
    // The body is encoded before the header is made, because its size must be counted in bytes: an
    // "ä" is one character but two bytes in UTF-8.
    const QByteArray body = JSon::write(map).toUtf8();
    postMessage(workerMessageHeader("exception", body.size()), body);
}

// Forwards a value that the script sent with the engine's message signal. It differs from an
// exception report only in the request type and in the body being whatever JSON the value converts
// to.
void CScriptManager::logMessage(const QScriptValue &msg)
{
    const QByteArray body = JSon::write(readJSonFromScriptValue(msg)).toUtf8();
    postMessage(workerMessageHeader("message", body.size()), body);
}

// newWorkerEngine connects this slot and logWarning only when script debugging is on; otherwise
// these lines are not echoed here.
void CScriptManager::logDebug(const QString &qs)
{
    writeStandardError("[Debug] ", qs);
}

void CScriptManager::logWarning(const QString &qs)
{
    writeStandardError("[Warning] ", qs);
}
