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

namespace {

bool sameToken(const QByteArray &a, const QByteArray &b)
{
    return a.size() == b.size() && !a.isEmpty() && CRYPTO_memcmp(a.constData(), b.constData(), size_t(a.size())) == 0;
}

} // namespace

DbPumpServer::DbPumpServer(const QString &url, const QByteArray &token, QObject *parent)
    : QObject(parent)
    , m_qsUrl(url)
    , m_baToken(token)
{
    connect(&m_server, &HttpServer::newRequest, this, &DbPumpServer::onRequest);
}

DbPumpServer::~DbPumpServer()
{
    m_pSink.reset();
    if (m_db.isValid())
        Database::close(m_db);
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
    if (status == 200 && header.value(QStringLiteral("Action")) == QLatin1String("Stop")) {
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
    if (action == QLatin1String("Stop"))
        return 200;
    if (!m_pSink) {
        *answer = "no database opened";
        return 409;
    }
    if (action == QLatin1String("Columns")) {
        m_pSink->setTableName(header.value(QStringLiteral("TableName")));
        const QString columns = header.value(QStringLiteral("Columns"));
        if (m_pSink->setColumns(columns.isEmpty() ? QStringList() : columns.split(QLatin1Char('|'))))
            return 200;
        *answer = m_pSink->lastError().toUtf8();
        return 500;
    }
    if (action == QLatin1String("Entries"))
        return insertRows(header, body, answer);
    *answer = "unknown action";
    return 400;
}

void DbPumpServer::connectAhead()
{
    bool ok = false;
    m_db = Database::open(m_qsUrl, &ok);
    if (!ok)
        Database::close(m_db);
}

int DbPumpServer::openDatabase(const QHttpRequestHeader &header, QByteArray *answer)
{
    if (!m_db.isOpen()) {
        bool ok = false;
        m_db = Database::open(m_qsUrl, &ok);
        if (!ok) {
            *answer = Database::lastError().toUtf8();
            qWarning().noquote() << "DbPumpServer::openDatabase: " + Database::lastError();
            return 500;
        }
    }
    m_pSink.reset(new DatabaseSessionSource(m_db, nullptr));
    const QString allowed = header.value(QStringLiteral("AllowedTables"));
    m_pSink->setAllowedTables(allowed.isEmpty() ? QStringList() : allowed.split(QLatin1Char('|')));
    qDebug() << "DbPumpServer::openDatabase: opened";
    return 200;
}

int DbPumpServer::insertRows(const QHttpRequestHeader &header, const QByteArray &body, QByteArray *answer)
{
    bool ok = false;
    const int rows = header.value(QStringLiteral("Rows")).toInt(&ok);
    if (!ok || rows < 0) {
        *answer = "bad row count";
        return 400;
    }
    QBuffer buffer;
    buffer.setData(body);
    buffer.open(QIODevice::ReadOnly);
    QDataStream stream(&buffer);
    BackupFileReader reader(&stream);
    QList<QVariantList> batch;
    batch.reserve(rows);
    for (int i = 0; i < rows; ++i) {
        QVariantList row;
        if (!reader.readRow(&row)) {
            *answer = reader.lastError().toUtf8();
            return 400;
        }
        batch << row;
    }
    // A batch goes in one statement where the server has a bulk load that takes all rows or none
    // (no transaction of its own needed), else in one transaction of multi-row statements: a
    // statement and a commit per row would cost more than the inserts. When the database refuses
    // the batch, it is tried row by row, each inside a savepoint, so that only the refused rows
    // fail.
    const bool atomic = m_pSink->copiesAtOnce();
    if (atomic && m_pSink->copyEntries(batch))
        return 200;
    int rejected = 0;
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
    if (rejected < 0) {
        *answer = ("rows not inserted: " + m_pSink->lastError()).toUtf8();
        return 500;
    }
    if (transaction && !m_db.commit()) {
        *answer = m_db.lastError().text().toUtf8();
        m_db.rollback();
        return 500;
    }
    if (rejected == 0)
        return 200;
    *answer = (m_pSink->lastError() + QStringLiteral("\n%1 of %2 rows rejected").arg(rejected).arg(rows)).toUtf8();
    return 500;
}
