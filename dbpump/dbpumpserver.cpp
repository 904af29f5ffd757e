#include "dbpumpserver.h"

#include "backupfilereader.h"
#include "database.h"
#include "databasedriver.h"
#include "databasesessionsource.h"
#include "pgconnection.h"
#include "stoppoint.h"

#include <QBuffer>
#include <QDataStream>
#include <QDebug>
#include <QHostAddress>
#include <QSqlError>

#include <libpq-fe.h>
#include <openssl/crypto.h>

#include <cstdio>

namespace {

// A load handed to the database thread: about a thousand rows, or fewer of large values so that
// two loads (one being stored, one being gathered) stay within a few megabytes.
constexpr int kLoadRows = 1000;
constexpr qint64 kLoadBytes = 4 << 20;
// The rows a binary bulk load holds before it is ended and a next one begun: a refused one is
// tried again row by row from its bodies, which are kept until then.
constexpr qint64 kStreamBytes = 16 << 20;

bool sameToken(const QByteArray &a, const QByteArray &b)
{
    return a.size() == b.size() && !a.isEmpty() && CRYPTO_memcmp(a.constData(), b.constData(), size_t(a.size())) == 0;
}

} // namespace

DbPumpServer::DbPumpServer(const QString &url, const QByteArray &token, QObject *parent)
    : QObject(parent)
    , m_qsUrl(url)
    , m_baToken(token)
    , m_writer([this] { writerLoop(); })
{
    connect(&m_server, &HttpServer::newRequest, this, &DbPumpServer::onRequest);
}

DbPumpServer::~DbPumpServer()
{
    // The connection ends on the thread it was opened on.
    post([this] {
        m_pStream.reset();
        m_pSink.reset();
        if (m_db.isValid())
            Database::close(m_db);
        m_db = QSqlDatabase();
    });
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bQuit = true;
    }
    m_wake.notify_one();
    m_writer.join();
}

void DbPumpServer::post(std::function<void()> task)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_tasks.push_back(std::move(task));
    }
    m_wake.notify_one();
}

void DbPumpServer::wait()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_idle.wait(lock, [this] { return m_tasks.empty() && !m_bBusy; });
}

void DbPumpServer::writerLoop()
{
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_wake.wait(lock, [this] { return m_bQuit || !m_tasks.empty(); });
            if (m_tasks.empty())
                return;
            task = std::move(m_tasks.front());
            m_tasks.pop_front();
            m_bBusy = true;
        }
        task();
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_bBusy = false;
        }
        m_idle.notify_all();
    }
}

quint16 DbPumpServer::listen()
{
    if (!m_server.listen(QHostAddress::LocalHost, 0))
        return 0;
    return m_server.serverPort(QHostAddress::LocalHost);
}

void DbPumpServer::onRequest(const QHttpRequestHeader &header, const QByteArray &body, const QString &socketId)
{
    QByteArray answer;
    const int status = handle(header, body, &answer);
    QHttpResponseHeader response(status, status == 200 ? QStringLiteral("OK") : QStringLiteral("Failed"));
    response.setValue(QStringLiteral("Content-Type"), QStringLiteral("text/plain; charset=utf-8"));
    response.setContentLength(answer.size());
    m_server.sendResponse(response, answer, socketId);
    if (m_bStopping) {
        m_server.flushSocket(socketId);
        emit stopRequested();
    }
}

int DbPumpServer::handle(const QHttpRequestHeader &header, const QByteArray &body, QByteArray *answer)
{
    if (!sameToken(header.value(QStringLiteral("Token")).toLatin1(), m_baToken)) {
        *answer = "missing or wrong token";
        return 401;
    }
    const QString action = header.value(QStringLiteral("Action"));
    if (action == QLatin1String("Database"))
        return openDatabase(header, answer);
    if (action == QLatin1String("Stop")) {
        // The rows still gathered are stored on the way out, while the restore goes on with the
        // next helper; how that went is the exit status (finish()). A database file takes one
        // writer at a time, so there the rows are in before the answer, not fought over with the
        // next helper.
        m_bStopping = true;
        if (m_bOpened) {
            handOverAll();
            if (!m_bStoresAside)
                wait();
        }
        return 200;
    }
    if (!m_bOpened) {
        *answer = "no database opened";
        return 409;
    }
    if (action == QLatin1String("Columns"))
        return setColumns(header, answer);
    if (action == QLatin1String("Entries"))
        return insertRows(header, body, answer);
    *answer = "unknown action";
    return 400;
}

void DbPumpServer::connectAhead()
{
    post([this] { openOnWriter(); });
}

void DbPumpServer::openOnWriter()
{
    if (m_bConnected)
        return;
    bool ok = false;
    m_db = Database::open(m_qsUrl, &ok);
    if (ok) {
        m_bConnected = true;
        // A new server connection reads the catalogs that this question needs on its first
        // ask: asked once here, while the helper waits for its turn, that is not paid at the
        // restart that takes it.
        QHash<QString, unsigned> warm;
        CopyRows::columnTypes(PgConnection::handle(m_db), "pg_class", &warm);
        return;
    }
    m_qsOpenError = Database::lastError();
    Database::close(m_db);
    m_db = QSqlDatabase();
}

int DbPumpServer::openDatabase(const QHttpRequestHeader &header, QByteArray *answer)
{
    // Rows given for the sink before belong to its table.
    if (m_bOpened) {
        const int stored = storeAll(answer);
        if (stored != 200)
            return stored;
    }
    const QString allowed = header.value(QStringLiteral("AllowedTables"));
    bool opened = false;
    bool storesAside = false;
    post([&] {
        openOnWriter();
        if (!m_bConnected) {
            *answer = m_qsOpenError.toUtf8();
            qWarning().noquote() << "DbPumpServer::openDatabase: " + m_qsOpenError;
            return;
        }
        m_pSink.reset(new DatabaseSessionSource(m_db, nullptr));
        storesAside = m_db.driverName() != QLatin1String("QSQLITE");
        m_pSink->setAllowedTables(allowed.isEmpty() ? QStringList() : allowed.split(QLatin1Char('|')));
        opened = true;
    });
    wait();
    m_bOpened = opened;
    m_bStoresAside = storesAside;
    m_forms.clear();
    if (!opened)
        return 500;
    qDebug() << "DbPumpServer::openDatabase: opened";
    return 200;
}

int DbPumpServer::setColumns(const QHttpRequestHeader &header, QByteArray *answer)
{
    const int stored = storeAll(answer);
    if (stored != 200)
        return stored;
    const QString table = header.value(QStringLiteral("TableName"));
    const QString text = header.value(QStringLiteral("Columns"));
    const QStringList columns = text.isEmpty() ? QStringList() : text.split(QLatin1Char('|'));
    bool set = false;
    QVector<CopyRows::Column> forms;
    post([&] {
        m_pSink->setTableName(table);
        set = m_pSink->setColumns(columns);
        if (!set)
            *answer = m_pSink->lastError().toUtf8();
        else
            forms = binaryForms(table, columns);
    });
    wait();
    m_forms = forms;
    return set ? 200 : 500;
}

QVector<CopyRows::Column> DbPumpServer::binaryForms(const QString &table, const QStringList &columns)
{
    m_qsStreamTable = DatabaseDriver::quoteIdentifier(table);
    m_qslStreamColumns.clear();
    if (!m_pSink->copiesAtOnce() || !m_pSink->takesRowsAsGiven() || m_qsStreamTable.isEmpty() || columns.isEmpty())
        return {};
    QHash<QString, unsigned> types;
    if (!CopyRows::columnTypes(PgConnection::handle(m_db), m_qsStreamTable.toUtf8(), &types))
        return {};
    const QVector<CopyRows::Column> forms = CopyRows::formsOf(types, columns);
    if (!forms.isEmpty()) {
        for (const QString &column : columns)
            m_qslStreamColumns << DatabaseDriver::quoteIdentifier(column);
    }
    return forms;
}

bool DbPumpServer::decodeRows(const QHttpRequestHeader &header, const QByteArray &body, QList<QVariantList> *batch,
                              QByteArray *answer)
{
    bool ok = false;
    const int rows = header.value(QStringLiteral("Rows")).toInt(&ok);
    if (!ok || rows < 0) {
        *answer = "bad row count";
        return false;
    }
    return readRows(body, rows, batch, answer);
}

bool DbPumpServer::readRows(const QByteArray &body, int rows, QList<QVariantList> *batch, QByteArray *answer)
{
    QBuffer buffer;
    buffer.setData(body);
    buffer.open(QIODevice::ReadOnly);
    QDataStream stream(&buffer);
    BackupFileReader reader(&stream);
    // A row takes at least its four-byte count: the header's number alone reserves nothing.
    batch->reserve(qMin(rows, body.size() / 4));
    for (int i = 0; i < rows; ++i) {
        QVariantList row;
        if (!reader.readRow(&row)) {
            *answer = reader.lastError().toUtf8();
            return false;
        }
        *batch << row;
    }
    return true;
}

int DbPumpServer::insertRows(const QHttpRequestHeader &header, const QByteArray &body, QByteArray *answer)
{
    bool counted = false;
    const int rows = header.value(QStringLiteral("Rows")).toInt(&counted);
    // Spelled for the binary bulk load as it is read; a batch that does not spell so is read
    // into values for the text way, after the rows before it.
    const int spelledBefore = m_spelled.tuples.size();
    if (counted && rows > 0 && !m_forms.isEmpty() && m_gathered.isEmpty()
        && CopyRows::spell(body, rows, m_forms, &m_spelled.tuples)) {
        m_spelled.bodies.append({body, rows});
        m_spelled.rows += rows;
        m_iGatheredBytes += m_spelled.tuples.size() - spelledBefore;
    } else {
        QList<QVariantList> batch;
        if (!decodeRows(header, body, &batch, answer))
            return 400;
        if (m_spelled.rows > 0)
            handOver();
        m_gathered += batch;
        m_iGatheredBytes += body.size();
    }
    if (header.value(QStringLiteral("Flush")).compare(QLatin1String("true"), Qt::CaseInsensitive) == 0)
        return storeAll(answer);
    if (m_gathered.size() + m_spelled.rows < kLoadRows && m_iGatheredBytes < kLoadBytes)
        return 200;
    // One load is stored at a time: the one before is in before this one goes, and its failure
    // is this answer.
    const int before = settle(answer);
    handOver();
    return before;
}

int DbPumpServer::finish()
{
    QByteArray failure;
    if (storeAll(&failure) == 200)
        return 0;
    // The restore reads this once the helper has ended.
    std::printf("%s\n", failure.constData());
    std::fflush(stdout);
    return 1;
}

void DbPumpServer::handOver()
{
    m_iGatheredBytes = 0;
    if (m_spelled.rows > 0) {
        Spelled load = std::move(m_spelled);
        m_spelled = Spelled();
        post([this, load = std::move(load)] { streamOnWriter(load); });
    }
    if (m_gathered.isEmpty())
        return;
    QList<QVariantList> rows = std::move(m_gathered);
    m_gathered = QList<QVariantList>();
    post([this, rows = std::move(rows)] { storeOnWriter(rows); });
}

void DbPumpServer::handOverAll()
{
    handOver();
    post([this] { endStreamOnWriter(); });
}

int DbPumpServer::storeAll(QByteArray *answer)
{
    handOverAll();
    return settle(answer);
}

int DbPumpServer::settle(QByteArray *answer)
{
    wait();
    const int status = m_iFailureStatus;
    if (status != 200) {
        *answer = m_baFailure;
        if (m_iRefusedRows > 0)
            *answer += QStringLiteral("\n%1 of %2 rows rejected").arg(m_iRefusedRows).arg(m_iRefusingLoadRows).toUtf8();
        m_iFailureStatus = 200;
        m_baFailure.clear();
        m_iRefusedRows = m_iRefusingLoadRows = 0;
    }
    return status;
}

void DbPumpServer::storeOnWriter(const QList<QVariantList> &batch)
{
    // Rows keep their order: those of an open binary bulk load are in first.
    endStreamOnWriter();
    // A load goes in one statement where the server has a bulk load that takes all rows or none
    // (no transaction of its own needed), else in one transaction of multi-row statements: a
    // statement and a commit per row would cost more than the inserts. When the database refuses
    // the load, it is tried row by row, each inside a savepoint, so that only the refused rows
    // fail.
    if (m_pSink->copiesAtOnce()) {
        if (!m_pSink->copyEntries(batch))
            storeAloneOnWriter(batch);
        return;
    }
    const bool transaction = m_db.transaction();
    if (m_pSink->addEntriesAtOnce(batch)) {
        noteStored(batch.size(), 0, transaction);
        return;
    }
    if (!transaction) {
        noteStored(batch.size(), -1, false);
        return;
    }
    m_db.rollback();
    storeAloneOnWriter(batch);
}

void DbPumpServer::storeAloneOnWriter(const QList<QVariantList> &batch)
{
    const bool transaction = m_db.transaction();
    noteStored(batch.size(), m_pSink->addEntries(batch, transaction), transaction);
}

void DbPumpServer::noteStored(int rows, int rejected, bool transaction)
{
    QByteArray failure;
    int refused = rejected;
    if (rejected < 0) {
        failure = ("rows not inserted: " + m_pSink->lastError()).toUtf8();
        refused = rows;
    } else if (transaction && !m_db.commit()) {
        failure = m_db.lastError().text().toUtf8();
        m_db.rollback();
        refused = rows;
    } else if (rejected > 0) {
        failure = m_pSink->lastError().toUtf8();
    }
    if (refused > 0) {
        m_iRefusedRows += refused;
        m_iRefusingLoadRows += rows;
    }
    // The first failure is told; later ones until then are of the same kind.
    if (!failure.isEmpty() && m_iFailureStatus == 200) {
        m_iFailureStatus = 500;
        m_baFailure = failure;
    }
}

void DbPumpServer::streamOnWriter(const Spelled &load)
{
    QString error;
    if (!m_pStream) {
        std::unique_ptr<PgRestoreCopy::CopyStream> stream(new PgRestoreCopy::CopyStream);
        // One that cannot begin leaves the rows to their second try, which tells why.
        if (!stream->begin(m_db, m_qsStreamTable, m_qslStreamColumns, &error, true) || !stream->send(CopyRows::header(), &error))
            stream.reset();
        m_pStream = std::move(stream);
    }
    if (m_pStream && !m_pStream->send(load.tuples, &error))
        qWarning().noquote() << "DbPumpServer::streamOnWriter: " + error;
    m_streamBodies += load.bodies;
    m_iStreamRows += load.rows;
    m_iStreamBytes += load.tuples.size();
    if (!m_pStream) {
        endStreamOnWriter();
        return;
    }
    // Rows are with the server, not yet stored: a helper killed here stores none of them.
    StopPoint::reach("dbpump-rows-streamed");
    if (m_iStreamBytes >= kStreamBytes)
        endStreamOnWriter();
}

void DbPumpServer::endStreamOnWriter()
{
    if (m_iStreamRows == 0 && !m_pStream)
        return;
    QString error;
    std::unique_ptr<PgRestoreCopy::CopyStream> stream = std::move(m_pStream);
    const bool stored = stream && stream->send(CopyRows::trailer(), &error) && stream->finish(&error);
    stream.reset();
    const QList<QPair<QByteArray, int>> bodies = std::move(m_streamBodies);
    m_streamBodies.clear();
    const int rows = m_iStreamRows;
    m_iStreamRows = 0;
    m_iStreamBytes = 0;
    if (stored) {
        m_pSink->countRowsStored(rows);
        return;
    }
    qDebug().noquote() << QStringLiteral("DbPumpServer::endStreamOnWriter: %1 rows again one by one: ").arg(rows) + error;
    // The bodies were read once already: they read again.
    QList<QVariantList> batch;
    QByteArray unread;
    for (const auto &body : bodies)
        readRows(body.first, body.second, &batch, &unread);
    storeAloneOnWriter(batch);
}
