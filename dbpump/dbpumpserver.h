#ifndef QUV_DBPUMPSERVER_H
#define QUV_DBPUMPSERVER_H

#include "copyrows.h"
#include "httpserver.h"
#include "pgrestorecopy.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QSqlDatabase>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVector>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

class DatabaseSessionSource;

// The "-proxy" mode of quvdbpump: inserts the rows that a restore hands over on loopback HTTP
// into the database, in a process of its own. The database URL and the per-run token come on
// standard input, never on the command line (which every user can list) or in a header. Every
// request must carry the token in its "Token" header; actions (header "Action"): "Database"
// (opens the database, "AllowedTables" joined by "|"), "Columns" ("TableName", "Columns"),
// "Entries" ("Rows" and that many rows in the binary backup's row form), "Stop". 200 is success;
// any other status carries the reason as its body.
//
// The database is used on a thread of its own, so that rows are stored while the next batches
// arrive: a restore waits for every answer, and otherwise waited for each batch's load as well.
// Rows of "Entries" are gathered into loads of about a thousand rows, and a load is stored while
// the next one is gathered. On the server a table's loads go into one binary bulk load that
// stays open from its first rows to the table's flush (or until it holds some megabytes of
// rows), each body spelled straight into the server's form as it is read; a bulk load that the
// server refuses takes no row, and its rows are then tried one by one. Batches this way cannot
// spell go, like every load elsewhere, as one text bulk load or one transaction each (a load and
// its commit per batch of a hundred rows cost more than the rows). A batch is answered once it is read,
// unless it carries "Flush: true": then every row given so far is stored first, and the answer
// speaks for all of them. A failure of a load that was stored meanwhile is the answer to the
// next batch that hands a load over, or to the flush. "Columns" and "Database" store every row
// first and answer for them, so that rows never cross into another table. After "Stop" the
// helper stores what it still holds before it ends, and its exit status tells whether it did.
class DbPumpServer : public QObject
{
    Q_OBJECT
public:
    DbPumpServer(const QString &url, const QByteArray &token, QObject *parent = nullptr);
    ~DbPumpServer() override;

    // Listens on 127.0.0.1 at a free port; 0 on failure.
    quint16 listen();
    // The rows of an "Entries" request (header "Rows", the body in the backup's row form);
    // false with the answer's text when the request does not hold them.
    static bool decodeRows(const QHttpRequestHeader &header, const QByteArray &body, QList<QVariantList> *batch,
                           QByteArray *answer);
    static bool readRows(const QByteArray &body, int rows, QList<QVariantList> *batch, QByteArray *answer);
    // Opens the database before the first request, so that a helper started ahead of its turn
    // has connected by then. A failure is left for "Database" to report.
    void connectAhead();
    // Once the requests are over: every row given stored. 0, or 1 after writing on standard
    // output why rows were not stored that no answer has told of.
    int finish();

signals:
    void stopRequested();

private:
    void onRequest(const QHttpRequestHeader &header, const QByteArray &body, const QString &socketId);
    // The answer's status and body for one request.
    int handle(const QHttpRequestHeader &header, const QByteArray &body, QByteArray *answer);
    int openDatabase(const QHttpRequestHeader &header, QByteArray *answer);
    int setColumns(const QHttpRequestHeader &header, QByteArray *answer);
    int insertRows(const QHttpRequestHeader &header, const QByteArray &body, QByteArray *answer);
    // The rows gathered so far go to the database thread, after the load before them is in.
    void handOver();
    // As handOver, and the table's open bulk load ends after them.
    void handOverAll();
    // Every row given so far stored; 200, or the first failure since the last one reported.
    int storeAll(QByteArray *answer);
    // Waits for the database thread; the first failure since the last one reported, or 200.
    int settle(QByteArray *answer);

    // On the database thread.
    void openOnWriter();
    void storeOnWriter(const QList<QVariantList> &rows);
    // The rows one by one, each in a savepoint of one transaction, after their bulk load failed.
    void storeAloneOnWriter(const QList<QVariantList> &rows);
    void noteStored(int rows, int rejected, bool transaction);
    // The binary forms of the current table's columns; empty when its rows go the text way.
    QVector<CopyRows::Column> binaryForms(const QString &table, const QStringList &columns);
    // Tuples into the table's open binary bulk load, which is begun when none is.
    struct Spelled
    {
        QByteArray tuples;
        QList<QPair<QByteArray, int>> bodies;
        int rows = 0;
    };
    void streamOnWriter(const Spelled &load);
    // Ends the open binary bulk load; its rows one by one when the server refused it.
    void endStreamOnWriter();
    // Runs the task on the database thread after every task before it; wait() returns once
    // every task given so far has run.
    void post(std::function<void()> task);
    void wait();
    void writerLoop();

    HttpServer m_server;
    QString m_qsUrl;
    QByteArray m_baToken;
    QList<QVariantList> m_gathered;
    qint64 m_iGatheredBytes = 0;
    // The current table's columns in the server's binary form (empty: the text way), and the
    // rows gathered so spelled, with the bodies they came from for a second try.
    QVector<CopyRows::Column> m_forms;
    Spelled m_spelled;
    bool m_bOpened = false;
    // The rows left at "Stop" may be stored after the answer, beside the next helper's.
    bool m_bStoresAside = false;
    // Set by an accepted "Stop": the helper ends once its answer is out.
    bool m_bStopping = false;

    // The database thread's own: the connection and the sink on it, and the first failure that
    // no answer has told of yet (read by the request thread only after wait()).
    QSqlDatabase m_db;
    bool m_bConnected = false;
    QString m_qsOpenError;
    std::unique_ptr<DatabaseSessionSource> m_pSink;
    int m_iFailureStatus = 200;
    QByteArray m_baFailure;
    // The rows refused, and the rows of the loads that refused some, since the last answer
    // that told a failure: its count covers them all, not only the first load's.
    int m_iRefusedRows = 0;
    int m_iRefusingLoadRows = 0;
    // The open binary bulk load: its table and columns, quoted, and the bodies of its rows,
    // kept until the server has taken them (a bulk load that fails stores none).
    QString m_qsStreamTable;
    QStringList m_qslStreamColumns;
    std::unique_ptr<PgRestoreCopy::CopyStream> m_pStream;
    QList<QPair<QByteArray, int>> m_streamBodies;
    int m_iStreamRows = 0;
    qint64 m_iStreamBytes = 0;

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_idle;
    std::deque<std::function<void()>> m_tasks;
    bool m_bBusy = false;
    bool m_bQuit = false;
    std::thread m_writer;
};

#endif
