#ifndef QUV_DATABASEPROCESSSESSIONSOURCE_P_H
#define QUV_DATABASEPROCESSSESSIONSOURCE_P_H

#include "databaseprocesssessionsource.h"
#include "sessionsource_p.h"

#include "helperprocess.h"
#include "httpclient.h"

#include <deque>

class DatabaseProcessSessionSourcePrivate : public SessionSourcePrivate
{
public:
    explicit DatabaseProcessSessionSourcePrivate(const QString &url);
    ~DatabaseProcessSessionSourcePrivate() override;

    static QString programPath();
    QStringList arguments();
    // Starts a helper and hands it the URL and its token; it is taken into use by createProcess.
    std::unique_ptr<HelperProcess> launch(QByteArray *token, bool *started);
    // A restart costs a process start and a connection: the next helper is started while the
    // current one still takes rows, once a tenth of its rows are through; after a restart, three.
    void launchStandby();
    void endStandby();
    bool createProcess();
    // Stops the helper; it may still store its last rows and is waited for at the next stop,
    // flush or columns. False when the helper stopped before it failed so (last error).
    bool endProcess();
    // Waits for the helper that was told to stop last (killed when it does not end); false, with
    // its reason as the last error, when it did not end by itself with every row stored.
    bool reapRetired();
    bool resetProcess();
    bool sendColumns();
    // Sends the batch. The helper may answer a batch before its rows are stored, gathering
    // batches into larger loads; with `flush` it stores every row it was given first and answers
    // for them all, and it is asked so even with an empty batch while rows are held there. Each
    // table's last batch is sent so; a helper that is stopped stores what it holds on its own and
    // tells by its end how that went (reapRetired), while the next one takes rows.
    bool sendEntries(bool flush);
    // Adds the count of refused rows that a helper's failure tells.
    void noteRefusals(const QString &failure);
    // One request of that action with the extra headers; false without an answer or with
    // another status than 200 (its body is then the last error).
    bool request(const QString &action, const QList<QPair<QString, QString>> &headers,
                 const QByteArray &body = QByteArray());

    QString m_qsConnectionUrl;
    QHash<QString, bool> m_hashAllowedEntries;
    int m_iIdColumn = -1;
    QStringList m_qslAllowedTables;
    bool m_bInsertBlocked = false;
    std::unique_ptr<HelperProcess> m_pProcess;
    std::unique_ptr<HttpClient> m_pClient;
    QList<QVariantList> m_lstBatch;
    int m_iRowsSent = 0;
    // Rows the helpers said they refused, not yet taken.
    int m_iRefusedRows = 0;
    // The helper answered for rows it may not have stored yet.
    bool m_bRowsHeld = false;
    int m_iCommitCount = 100;
    int m_iResetCount = 3000;
    QString m_qsLogFile;
    QString m_qsBaseLogFile;
    int m_iLogCounter = 0;
    QByteArray m_baToken;
    std::unique_ptr<HelperProcess> m_pRetired;
    // A helper started ahead, and what launch said of it.
    struct Standby
    {
        std::unique_ptr<HelperProcess> process;
        QByteArray token;
        bool started = false;
    };
    // Oldest first: the one taken at the next restart.
    std::deque<Standby> m_standbys;
    int m_iRestarts = 0;
};

#endif
