#ifndef QUV_SQLQUEUESERVICE_H
#define QUV_SQLQUEUESERVICE_H

#include "quvservicebase.h"
#include "sqlfuture.h"

class IniSettings;

#include <QBasicTimer>
#include <QByteArray>
#include <QDateTime>
#include <QElapsedTimer>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>

class QTimerEvent;

// The SQL queue: other programs post SQL statements on the internal channel and get their
// answer at once; the service drops repeats (the same statement for the same connection while
// it waits, or inside the window its sender gave with `expires`) and hands every connection's
// statements to that connection's SQL thread in one call, one second after the last request
// and at the latest `maxQueueDelay` seconds after the oldest waiting statement.
//
// Connection names: "_default_" is the main database; each dependent company is known under
// its company id. Whoever may post here runs SQL on those databases, so requests are taken
// only from loopback peers and from the addresses of `sqlQueuePeers`.
class SqlQueueService : public QUVServiceBase
{
    Q_OBJECT

public:
    // The time the repeat windows are measured against; tests set their own.
    using Clock = std::function<QDateTime()>;

    SqlQueueService(int argc, char **argv, const QString &name);
    ~SqlQueueService() override;

    void setClock(const Clock &clock);

    // Queues the statements for the connection (blank ones are left out) and restarts the
    // batch timer.
    void addQueries(const QStringList &queries, const QString &connectionName, int expires);
    // Hands every connection's waiting statements to its SQL thread, but for a connection whose
    // last list is still out: they wait for the next run then.
    void processQueue();
    // Takes the end of the lists handed over that have finished: the statements of a list
    // whose connection could not be opened wait again for the next run, the failure logged with
    // the connection and the count (a warning at the first, then when the count doubled or
    // halved or a minute passed, and a line when the connection is open again); a list whose
    // connection broke under it waits again from the first statement not known to have run, on
    // a fresh connection (a warning with the counts). Statements whose window has passed are
    // dropped with a warning. Runs on a timer while lists are out; tests call it.
    void collectHanded();

    // What waits for the coming run, by connection name.
    QMap<QString, QStringList> waitingQueries() const;
    // How many repeat windows are kept.
    int expiresCount() const { return m_expires.size(); }
    // How many handed lists are still out with their SQL threads (until collectHanded took them).
    int handedCount() const { return m_handed.size(); }
    bool isDisabled() const { return m_bDisabled; }

    // The `maxQueueDelay` setting (seconds) in ms; 10 s when missing, and with a warning naming
    // the value when not a number, below 1 or past a day.
    static int maxQueueDelayMsecs(const QString &text);
    static int maxQueueDelayMsecs(const IniSettings *ini);
    // The `stopQueueWait` setting (seconds) in ms; 30 s when missing, and with a warning when
    // not a number, negative or past a day.
    static int stopQueueWaitMsecs(const QString &text);
    static int stopQueueWaitMsecs(const IniSettings *ini);
    // The addresses of `sqlQueuePeers` (separated by commas or white space); unreadable
    // entries are left out with a warning.
    static QList<QHostAddress> parsePeers(const QString &text);
    // Loopback, or one of `peers`; IPv4 addresses seen through an IPv6 listener count as IPv4.
    static bool peerAllowed(const QString &peer, const QList<QHostAddress> &peers);

protected:
    void start() override;
    void stop() override;
    void reloadSettings() override;
    void timerEvent(QTimerEvent *event) override;

protected Q_SLOTS:
    void newInternalRequest(const QHttpRequestHeader &header, const QByteArray &data,
                            const QString &httpSocketId) override;

public Q_SLOTS:
    // Nothing connects to it; kept for callers that name it.
    bool writeResponse(const QByteArray &qbaResponse, const QString &httpSocketId, bool close, bool bFlush);

private:
    // One list of statements handed to an SQL thread and not yet known to be finished.
    struct Handed
    {
        QString connectionName;
        int count = 0;
        QStringList statements;
        // The transaction of an earlier run that may have committed the first statements, and
        // how many it holds.
        qint64 firstTransaction = 0;
        int firstCount = 0;
        SqlFuture future;
    };
    // Statements whose run lost their answer with the connection, all in one transaction, by
    // connection name: when they lead the connection's next list, the SQL thread first asks
    // whether that transaction committed.
    struct InDoubt
    {
        QStringList statements;
        qint64 transaction = 0;
    };
    void handOver(const QString &connectionName, const QStringList &statements);
    // Takes the statements of these connections' lists out of the waiting set.
    void forgetWaiting(const QStringList &connectionNames);
    // Puts back the statements of a list from `from` on, ahead of newer ones; the first
    // `inDoubt` of them may have been committed in `transaction`.
    void requeue(const Handed &handed, int from, qint64 transaction, int inDoubt);
    void trimRequeued(const QString &connectionName, int inDoubt);
    void reportOpenFailure(const QString &connectionName, const QString &error);
    void reportLost(const Handed &handed, int ran, const QString &error);
    void reportOpened(const QString &connectionName, int handedCount);

    void readOwnSettings();
    void registerConnections();
    bool refusePeer(const QHttpRequestHeader &header, const QString &httpSocketId);
    void sendStatusNotice(const QString &httpSocketId);
    void answerEmpty(int status, const QString &reason, const QString &httpSocketId);
    void answerBatch(const QString &httpSocketId);
    void sendAndFlush(const QHttpResponseHeader &header, const QByteArray &body, const QString &httpSocketId);
    // False when the document cannot be read; nothing is queued then.
    bool queueCommand(const QByteArray &data);
    void queuePlainLines(const QByteArray &data);
    void restartTimer();
    // Forgets the repeat windows that have passed, so that a stream of distinct statements does
    // not hold memory for ever; arms the timer for the next window's end.
    void purgeExpired();
    void waitForHandedWork();

    bool m_bDisabled = false;
    QString m_ccHttpSocketId;
    QBasicTimer m_timer;
    QMap<QString, QStringList> m_queries;
    // Until when (ms since the epoch) a statement of a connection is a repeat, by digest.
    QHash<QByteArray, qint64> m_expires;
    // The same windows by their end, for the purge; an entry whose window was renewed is
    // skipped there.
    QMultiMap<qint64, QByteArray> m_expiryOrder;
    QBasicTimer m_purgeTimer;
    // Digests of the statements waiting for the coming run.
    QSet<QByteArray> m_waiting;
    QElapsedTimer m_oldestWaiting;
    QList<Handed> m_handed;
    QHash<QString, InDoubt> m_inDoubt;
    QBasicTimer m_handedTimer;
    // Failed opens in a row, by connection, and what the last warning about them said.
    struct OpenFailures
    {
        // A run lost the connection; it has not been opened again since.
        bool lost = false;
        int failures = 0;
        int warnedHeld = 0;
        qint64 warnedAt = 0;
    };
    QHash<QString, OpenFailures> m_openFailures;
    Clock m_clock;
    int m_maxQueueDelayMsecs = 10000;
    int m_stopWaitMsecs = 30000;
    QList<QHostAddress> m_peers;
};

#endif
