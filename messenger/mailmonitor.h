#ifndef MAILMONITOR_H
#define MAILMONITOR_H

#include "databasedriver.h"

#include <QList>
#include <QPointer>
#include <QSqlDatabase>
#include <QString>
#include <QVariantMap>

// The mail monitor table's rows: one per mail handed to the sender, updated by its answer.
// A change the connection cannot take yet (the server away) waits, in order and bounded, for
// the connection to come back.
class MailMonitor
{
public:
    // A monitor row change that the connection could not take yet.
    struct Row
    {
        bool insert = true;
        QVariantMap values;
        const char *function = "";
        QString id;
    };

    // The most changes that wait for a database that is away; past it the oldest go.
    static constexpr int maxPendingRows = 10000;

    // A connection given again after the server came back takes what waited for it.
    void setDatabase(const QSqlDatabase &db, const QPointer<DatabaseDriver> &driver);
    QSqlDatabase database() const { return m_database; }
    QPointer<DatabaseDriver> driver() const { return m_driver; }
    // A database was given: the rows are wanted, also while its server is away.
    bool isWanted() const { return m_wanted; }

    // `values` cut to the table's columns.
    static QVariantMap fitRow(const QVariantMap &values);
    // Queues a change behind those still waiting and writes what the connection takes, in order.
    void write(const Row &row);

private:
    // False when some still wait.
    bool flush();
    // Runs one change; after a lost connection it reopens the connection and runs it once
    // more. False when the connection cannot be had: the change waits then. A change the
    // database refuses for itself is logged and counts as done.
    bool apply(const Row &row);

    QSqlDatabase m_database;
    QPointer<DatabaseDriver> m_driver;
    bool m_wanted = false;
    // The connection was found lost and could not be opened again yet.
    bool m_connectionLost = false;
    QList<Row> m_pending;
};

#endif
