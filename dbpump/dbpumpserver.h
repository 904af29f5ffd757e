#ifndef QUV_DBPUMPSERVER_H
#define QUV_DBPUMPSERVER_H

#include "httpserver.h"

#include <QByteArray>
#include <QObject>
#include <QSqlDatabase>
#include <QString>

#include <memory>

class DatabaseSessionSource;

// The "-proxy" mode of quvdbpump: inserts the rows that a restore hands over on loopback HTTP
// into the database, in a process of its own. The database URL and the per-run token come on
// standard input, never on the command line (which every user can list) or in a header. Every
// request must carry the token in its "Token" header; actions (header "Action"): "Database"
// (opens the database, "AllowedTables" joined by "|"), "Columns" ("TableName", "Columns"),
// "Entries" ("Rows" and that many rows in the binary backup's row form, inserted in one
// transaction), "Stop". 200 is success; any other status carries the reason as its body.
class DbPumpServer : public QObject
{
    Q_OBJECT
public:
    DbPumpServer(const QString &url, const QByteArray &token, QObject *parent = nullptr);
    ~DbPumpServer() override;

    // Listens on 127.0.0.1 at a free port; 0 on failure.
    quint16 listen();
    // Opens the database before the first request, so that a helper started ahead of its turn
    // has connected by then. A failure is left for "Database" to report.
    void connectAhead();

signals:
    void stopRequested();

private:
    void onRequest(const QHttpRequestHeader &header, const QByteArray &body, const QString &socketId);
    // The answer's status and body for one request.
    int handle(const QHttpRequestHeader &header, const QByteArray &body, QByteArray *answer);
    int openDatabase(const QHttpRequestHeader &header, QByteArray *answer);
    int insertRows(const QHttpRequestHeader &header, const QByteArray &body, QByteArray *answer);

    HttpServer m_server;
    QString m_qsUrl;
    QByteArray m_baToken;
    QSqlDatabase m_db;
    std::unique_ptr<DatabaseSessionSource> m_pSink;
};

#endif
