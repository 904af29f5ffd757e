#include "databaseprocesssessionsource.h"
#include "databaseprocesssessionsource_p.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QDataStream>
#include <QDebug>
#include <QFileInfo>
#include <QRegularExpression>
#include <QRandomGenerator>

namespace {

const int kWaitMs = 30000;

QString helperGone()
{
    return QStringLiteral("the helper ended before every row it was given was stored");
}

// Tells a helper to stop; whether it answered (its answer's body is not used).
bool sendStop(HttpClient &client, const QByteArray &token)
{
    QHttpRequestHeader header(QStringLiteral("POST"), QStringLiteral("/"));
    header.setValue(QStringLiteral("Action"), QStringLiteral("Stop"));
    header.setValue(QStringLiteral("Token"), QString::fromLatin1(token));
    if (!client.request(header, QByteArray()))
        return false;
    client.readAll();
    return true;
}

int positiveEnv(const char *name, int fallback)
{
    bool ok = false;
    const int value = qEnvironmentVariableIntValue(name, &ok);
    return ok && value > 0 ? value : fallback;
}

} // namespace

DatabaseProcessSessionSourcePrivate::DatabaseProcessSessionSourcePrivate(const QString &url)
    : m_qsConnectionUrl(url)
    , m_iCommitCount(positiveEnv("QUV_COMMIT_COUNT", 100))
    , m_iResetCount(positiveEnv("QUV_RESET__COUNT", 3000))
{
}

DatabaseProcessSessionSourcePrivate::~DatabaseProcessSessionSourcePrivate()
{
    sendEntries(true);
    endProcess();
    endStandby();
    reapRetired();
    m_pClient.reset();
    m_pProcess.reset();
}

QString DatabaseProcessSessionSourcePrivate::programPath()
{
    return DatabaseProcessSessionSource::programPath();
}

QStringList DatabaseProcessSessionSourcePrivate::arguments()
{
    QStringList args{QStringLiteral("-proxy")};
    if (!m_qsBaseLogFile.isEmpty()) {
        const QFileInfo base(m_qsBaseLogFile);
        args << QStringLiteral("-log")
             << base.absolutePath() + QLatin1Char('/') + base.completeBaseName() + QStringLiteral("_part")
                    + QString::number(++m_iLogCounter) + QLatin1Char('.') + base.suffix();
    } else if (!m_qsLogFile.isEmpty()) {
        args << QStringLiteral("-log") << QFileInfo(m_qsLogFile).absoluteFilePath();
    }
    return args;
}

std::unique_ptr<HelperProcess> DatabaseProcessSessionSourcePrivate::launch(QByteArray *token, bool *started)
{
    std::unique_ptr<HelperProcess> process(new HelperProcess);
    const QStringList args = arguments();
    qDebug() << "DatabaseProcessSessionSourcePrivate::createProcess():" << programPath() << args;
    *started = process->start(programPath(), args);
    if (!*started)
        return process;
    // The URL holds the password and the token guards the helper: neither goes on the command
    // line, which every user of the machine can read.
    *token = QByteArray::number(QRandomGenerator::system()->generate64(), 16)
        + QByteArray::number(QRandomGenerator::system()->generate64(), 16);
    // A helper gone before reading it answers no request either, which tells.
    process->write(m_qsConnectionUrl.toUtf8() + '\n' + *token + '\n');
    process->closeWriteChannel();
    return process;
}

void DatabaseProcessSessionSourcePrivate::launchStandby()
{
    // A start takes some 25 ms on a quiet machine and 60 to 80 ms on a slow one, and the last
    // nine tenths of a helper's rows of small tables take about as long: started later, the
    // next helper is often still starting at the restart. Once a restore has needed a restart
    // it is a large one, and two wait ahead, each started more than a helper's rows before it
    // is taken. A helper that has taken one batch only gets none: most small restores end there.
    // Since a helper streams a table's rows into one bulk load, its 3000 small rows go by in
    // some 25 ms, while a start and its login to the server take 30 to 45 ms on a loaded machine
    // (measured: the restart waited 6 ms on average for the next helper's connection with two
    // ahead, 1 ms with three): three wait ahead.
    const size_t wanted = m_iRestarts > 0 ? 3 : 1;
    if (m_standbys.size() >= wanted || !m_pClient || m_iRowsSent <= qMax(m_iResetCount / 10, m_iCommitCount))
        return;
    Standby standby;
    standby.process = launch(&standby.token, &standby.started);
    m_standbys.push_back(std::move(standby));
}

// Helpers started ahead that were not needed: told to stop like any other, killed when they
// never listened.
void DatabaseProcessSessionSourcePrivate::endStandby()
{
    while (!m_standbys.empty()) {
        Standby standby = std::move(m_standbys.front());
        m_standbys.pop_front();
        std::unique_ptr<HelperProcess> &process = standby.process;
        if (standby.started && (process->bytesAvailable() || process->waitForReadyRead(kWaitMs))) {
            const QByteArray out = process->readAllStandardOutput();
            const int bar = out.indexOf('|');
            if (out.startsWith("listening") && bar > 0) {
                HttpClient client(QStringLiteral("127.0.0.1"), quint16(out.mid(bar + 1).trimmed().toUInt()));
                client.setUseNativeApi(false);
                client.setReadTimeout(kWaitMs);
                if (sendStop(client, standby.token) && process->waitForFinished(kWaitMs))
                    continue;
            }
        }
        process->kill();
        process->waitForFinished(kWaitMs);
    }
}

bool DatabaseProcessSessionSourcePrivate::createProcess()
{
    qDebug() << "DatabaseProcessSessionSourcePrivate::createProcess(): begin";
    m_pClient.reset();
    bool started = false;
    if (!m_standbys.empty()) {
        m_pProcess = std::move(m_standbys.front().process);
        m_baToken = m_standbys.front().token;
        started = m_standbys.front().started;
        m_standbys.pop_front();
    } else {
        m_pProcess = launch(&m_baToken, &started);
    }
    if (!started) {
        m_qsLastError = m_pProcess->errorString();
        qWarning().noquote() << "DatabaseProcessSessionSourcePrivate::createProcess(): waitForStarted failed " + m_qsLastError;
        return false;
    }
    if (!m_pProcess->bytesAvailable() && !m_pProcess->waitForReadyRead(kWaitMs)) {
        m_qsLastError = m_pProcess->errorString();
        qWarning().noquote() << "DatabaseProcessSessionSourcePrivate::createProcess(): waitForReadyRead failed " + m_qsLastError;
        return false;
    }
    const QByteArray out = m_pProcess->readAllStandardOutput();
    if (!out.startsWith("listening")) {
        m_qsLastError = QStringLiteral("Process is not listening!");
        return false;
    }
    const int bar = out.indexOf('|');
    const quint16 port = bar < 0 ? 0 : quint16(out.mid(bar + 1).trimmed().toUInt());
    qDebug() << "DatabaseProcessSessionSourcePrivate::createProcess(): port" << port;
    m_pClient.reset(new HttpClient(QStringLiteral("127.0.0.1"), port));
    m_pClient->setUseNativeApi(false);
    m_pClient->setReadTimeout(kWaitMs);
    m_iRowsSent = 0;
    m_bRowsHeld = false;
    return request(QStringLiteral("Database"), {{QStringLiteral("AllowedTables"), m_qslAllowedTables.join(QLatin1Char('|'))}});
}

bool DatabaseProcessSessionSourcePrivate::endProcess()
{
    if (!m_pClient || !m_pProcess) {
        qDebug() << "DatabaseProcessSessionSourcePrivate::endProcess(): no client or no process";
        return true;
    }
    bool retired = true;
    if (sendStop(*m_pClient, m_baToken)) {
        // It has answered and goes on its own, storing the rows it still holds: its end is
        // waited for at the next stop, flush or columns, while the next helper takes rows.
        retired = reapRetired();
        m_pRetired = std::move(m_pProcess);
    } else {
        m_pProcess->kill();
        m_pProcess->waitForFinished(kWaitMs);
        // A helper that is gone without an answer takes the rows it answered for with it.
        if (m_bRowsHeld) {
            retired = false;
            m_qsLastError = helperGone();
            qWarning().noquote() << "DatabaseProcessSessionSourcePrivate::endProcess(): " + m_qsLastError;
        }
    }
    m_pProcess.reset();
    m_iRowsSent = 0;
    m_bRowsHeld = false;
    return retired;
}

bool DatabaseProcessSessionSourcePrivate::reapRetired()
{
    if (!m_pRetired)
        return true;
    const bool ended = m_pRetired->waitForFinished(kWaitMs);
    if (!ended) {
        m_pRetired->kill();
        m_pRetired->waitForFinished(kWaitMs);
    }
    // After its listening line a helper writes only why rows it held were not stored.
    const QByteArray said = m_pRetired->readAllStandardOutput().trimmed();
    const bool stored = ended && m_pRetired->exitStatus() == QProcess::NormalExit && m_pRetired->exitCode() == 0;
    m_pRetired.reset();
    if (stored)
        return true;
    m_qsLastError = said.isEmpty() ? helperGone() : QString::fromUtf8(said);
    noteRefusals(m_qsLastError);
    qWarning().noquote() << "DatabaseProcessSessionSourcePrivate::reapRetired(): " + m_qsLastError;
    return false;
}

bool DatabaseProcessSessionSourcePrivate::resetProcess()
{
    ++m_iRestarts;
    // A helper stopped before this one that did not store all its rows fails this restart, which
    // still goes on: the next rows have their helper.
    const bool before = endProcess();
    const QString beforeError = m_qsLastError;
    if (!createProcess()) {
        qWarning() << "DatabaseProcessSessionSourcePrivate::resetProcess(): createProcess failed!!";
        return false;
    }
    if (!sendColumns()) {
        qWarning() << "DatabaseProcessSessionSourcePrivate::resetProcess(): setColumns failed!!";
        return false;
    }
    if (!before)
        m_qsLastError = beforeError;
    return before;
}

bool DatabaseProcessSessionSourcePrivate::sendColumns()
{
    if (!m_pClient)
        return false;
    return request(QStringLiteral("Columns"), {{QStringLiteral("TableName"), m_qsTableName},
                                               {QStringLiteral("Columns"), m_qslColumns.join(QLatin1Char('|'))}});
}

bool DatabaseProcessSessionSourcePrivate::sendEntries(bool flush)
{
    if (m_lstBatch.isEmpty() && !(flush && m_bRowsHeld))
        return true;
    if (!m_pClient) {
        m_lstBatch.clear();
        m_qsLastError = QStringLiteral("System error!");
        return false;
    }
    QByteArray body;
    {
        QDataStream out(&body, QIODevice::WriteOnly);
        out.setVersion(QDataStream::Qt_5_15);
        for (const QVariantList &row : qAsConst(m_lstBatch))
            out << row;
    }
    const int rows = m_lstBatch.size();
    m_iRowsSent += rows;
    m_lstBatch.clear();
    QList<QPair<QString, QString>> headers{{QStringLiteral("Rows"), QString::number(rows)}};
    if (flush)
        headers.append({QStringLiteral("Flush"), QStringLiteral("true")});
    const bool sent = request(QStringLiteral("Entries"), headers, body);
    // After a flush the helper holds nothing, whatever it answered; a batch that failed
    // otherwise may leave earlier rows held.
    m_bRowsHeld = !flush && (m_bRowsHeld || rows > 0);
    return sent;
}

bool DatabaseProcessSessionSourcePrivate::request(const QString &action, const QList<QPair<QString, QString>> &headers,
                                                  const QByteArray &body)
{
    QHttpRequestHeader header(QStringLiteral("POST"), QStringLiteral("/"));
    header.setValue(QStringLiteral("Host"), QStringLiteral("127.0.0.1:%1").arg(m_pClient->port()));
    header.setValue(QStringLiteral("Action"), action);
    header.setValue(QStringLiteral("Token"), QString::fromLatin1(m_baToken));
    for (const auto &h : headers)
        header.setValue(h.first, h.second);
    header.setContentLength(body.size());
    if (!m_pClient->request(header, body))
        return false;
    const QByteArray answer = m_pClient->readAll();
    if (m_pClient->lastResponse().statusCode() == 200)
        return true;
    m_qsLastError = QString::fromUtf8(answer);
    noteRefusals(m_qsLastError);
    return false;
}

void DatabaseProcessSessionSourcePrivate::noteRefusals(const QString &failure)
{
    // The helper ends a failure that refused rows with their count over every load since its
    // last answer.
    static const QRegularExpression count(QStringLiteral("(\\d+) of \\d+ rows rejected$"));
    const QRegularExpressionMatch m = count.match(failure);
    if (m.hasMatch())
        m_iRefusedRows += m.captured(1).toInt();
}

DatabaseProcessSessionSource::DatabaseProcessSessionSource(const QString &connectionUrl)
    : SessionSource(*new DatabaseProcessSessionSourcePrivate(connectionUrl))
{
}

int DatabaseProcessSessionSource::takeRefusedRows()
{
    Q_D(DatabaseProcessSessionSource);
    const int refused = d->m_iRefusedRows;
    d->m_iRefusedRows = 0;
    return refused;
}

DatabaseProcessSessionSource::DatabaseProcessSessionSource(DatabaseProcessSessionSourcePrivate &dd)
    : SessionSource(dd)
{
}

DatabaseProcessSessionSource::~DatabaseProcessSessionSource() = default;

int DatabaseProcessSessionSource::classType() const
{
    return DatabaseProcessSource;
}

QString DatabaseProcessSessionSource::programPath()
{
    return QCoreApplication::applicationDirPath() + QStringLiteral("/quvdbpump");
}

bool DatabaseProcessSessionSource::processFileExists() const
{
    const QString path = DatabaseProcessSessionSourcePrivate::programPath();
    qDebug() << "DatabaseProcessSessionSource::processFileExists(): ProgramPath " << path;
    return QFileInfo::exists(path);
}

void DatabaseProcessSessionSource::setLogFile(const QString &path)
{
    Q_D(DatabaseProcessSessionSource);
    d->m_qsLogFile = path;
}

void DatabaseProcessSessionSource::setBaseLogFile(const QString &path)
{
    Q_D(DatabaseProcessSessionSource);
    d->m_qsBaseLogFile = path;
}

void DatabaseProcessSessionSource::setTableName(const QString &name)
{
    Q_D(DatabaseProcessSessionSource);
    qDebug() << "DatabaseProcessSessionSource::setTableName: qsTableName=" << name;
    SessionSource::setTableName(name);
    d->m_bInsertBlocked = SessionSourcePrivate::isTableBlocked(d->m_qslAllowedTables, name);
    qDebug() << "DatabaseProcessSessionSource::setTableName: d->m_bInsertBlocked=" << (d->m_bInsertBlocked ? "true" : "false");
}

void DatabaseProcessSessionSource::setDatabaseTable(const DatabaseTable &table)
{
    SessionSource::setDatabaseTable(table);
}

bool DatabaseProcessSessionSource::setColumns(const QStringList &columns)
{
    Q_D(DatabaseProcessSessionSource);
    const bool retired = d->reapRetired();
    if (!d->sendEntries(true) || !retired)
        return false;
    SessionSource::setColumns(columns);
    d->m_iIdColumn = columns.indexOf(QStringLiteral("id"));
    if (!d->m_pProcess && !d->createProcess())
        return false;
    return d->sendColumns();
}

bool DatabaseProcessSessionSource::addEntry(const QVariantList &row)
{
    Q_D(DatabaseProcessSessionSource);
    if (d->m_bInsertBlocked)
        return true;
    if (!SessionSourcePrivate::isEntryAllowed(d->m_hashAllowedEntries, d->m_iIdColumn, row))
        return true;
    d->m_lstBatch << row;
    if (d->m_lstBatch.size() < d->m_iCommitCount)
        return true;
    if (!d->sendEntries(false))
        return false;
    if (d->m_iRowsSent > d->m_iResetCount)
        return d->resetProcess();
    d->launchStandby();
    return true;
}

bool DatabaseProcessSessionSource::flush()
{
    Q_D(DatabaseProcessSessionSource);
    const bool retired = d->reapRetired();
    return d->sendEntries(true) && retired;
}

void DatabaseProcessSessionSource::setAllowedEntries(const QHash<QString, bool> &entries)
{
    Q_D(DatabaseProcessSessionSource);
    d->m_hashAllowedEntries = entries;
}

void DatabaseProcessSessionSource::setAllowedTables(const QStringList &tables)
{
    Q_D(DatabaseProcessSessionSource);
    d->m_qslAllowedTables = tables;
}
