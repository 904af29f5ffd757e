#include "dbpumpserver.h"

#include "backupfilereader.h"
#include "database.h"
#include "databasesessionsource.h"

#include <QBuffer>
#include <QDataStream>
#include <QDebug>
#include <QHostAddress>
#include <QSqlError>

#include <openssl/crypto.h>

#include <cstdio>

namespace {

// A load handed to the database thread: about a thousand rows, or fewer of large values so that
// two loads (one being stored, one being gathered) stay within a few megabytes.
constexpr int kLoadRows = 1000;
constexpr qint64 kLoadBytes = 4 << 20;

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
            handOver();
            if (!m_bStoresAside)
                wait();
        }
        return 200;
    }
    if (!m_bOpened) {
        *answer = "no database opened";
        return 409;
    }
    if (action == QLatin1String("Columns")) {
        const int stored = storeAll(answer);
        if (stored != 200)
            return stored;
        const QString table = header.value(QStringLiteral("TableName"));
        const QString columns = header.value(QStringLiteral("Columns"));
        bool set = false;
        post([&] {
            m_pSink->setTableName(table);
            set = m_pSink->setColumns(columns.isEmpty() ? QStringList() : columns.split(QLatin1Char('|')));
            if (!set)
                *answer = m_pSink->lastError().toUtf8();
        });
        wait();
        return set ? 200 : 500;
    }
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
    if (!opened)
        return 500;
    qDebug() << "DbPumpServer::openDatabase: opened";
    return 200;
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
    QList<QVariantList> batch;
    if (!decodeRows(header, body, &batch, answer))
        return 400;
    m_gathered += batch;
    m_iGatheredBytes += body.size();
    if (header.value(QStringLiteral("Flush")).compare(QLatin1String("true"), Qt::CaseInsensitive) == 0)
        return storeAll(answer);
    if (m_gathered.size() < kLoadRows && m_iGatheredBytes < kLoadBytes)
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
    if (m_gathered.isEmpty())
        return;
    QList<QVariantList> rows = std::move(m_gathered);
    m_gathered = QList<QVariantList>();
    m_iGatheredBytes = 0;
    post([this, rows = std::move(rows)] { storeOnWriter(rows); });
}

int DbPumpServer::storeAll(QByteArray *answer)
{
    handOver();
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
    const int rows = batch.size();
    int rejected = 0;
    QByteArray failure;
    // A load goes in one statement where the server has a bulk load that takes all rows or none
    // (no transaction of its own needed), else in one transaction of multi-row statements: a
    // statement and a commit per row would cost more than the inserts. When the database refuses
    // the load, it is tried row by row, each inside a savepoint, so that only the refused rows
    // fail.
    const bool atomic = m_pSink->copiesAtOnce();
    if (atomic && m_pSink->copyEntries(batch))
        return;
    bool transaction = m_db.transaction();
    if (atomic || !m_pSink->addEntriesAtOnce(batch)) {
        if (!atomic) {
            if (transaction)
                m_db.rollback();
            else
                rejected = -1;
            transaction = m_db.transaction();
        }
        if (rejected == 0)
            rejected = m_pSink->addEntries(batch, transaction);
    }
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
