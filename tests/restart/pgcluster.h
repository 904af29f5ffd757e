#ifndef QUV_PGCLUSTER_H
#define QUV_PGCLUSTER_H

// A PostgreSQL cluster of one test's own, made with initdb and driven with pg_ctl the way
// scripts/test.sh drives the shared one, on a free port of loopback; restarting or stopping it
// disturbs no other test. As root the programs run as the user postgres.

#include "freeports.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QVariant>

#include <unistd.h>

class PgCluster
{
public:
    PgCluster() = default;
    PgCluster(const PgCluster &) = delete;
    PgCluster &operator=(const PgCluster &) = delete;
    ~PgCluster()
    {
        if (m_started)
            control({QStringLiteral("-m"), QStringLiteral("immediate"), QStringLiteral("stop")});
        closeCheck();
    }

    // Empty when the cluster runs; else why not. QUV_TEST_PG_BIN names the programs.
    QString init()
    {
        const QString bin = qEnvironmentVariable("QUV_TEST_PG_BIN");
        if (bin.isEmpty())
            return QStringLiteral("QUV_TEST_PG_BIN is not set");
        if (!m_dir.isValid())
            return QStringLiteral("no temporary folder");
        m_bin = bin;
        QFile::setPermissions(m_dir.path(), QFile::permissions(m_dir.path()) | QFile::ExeOther | QFile::ReadOther);
        if (::geteuid() == 0 && QProcess::execute(QStringLiteral("chown"), {QStringLiteral("postgres:postgres"), m_dir.path()}) != 0)
            return QStringLiteral("cannot hand the cluster folder to postgres");
        m_port = QuvTest::freePort();
        if (!run(m_bin + QStringLiteral("/initdb"), {QStringLiteral("-D"), data(), QStringLiteral("-A"), QStringLiteral("trust"),
                                                      QStringLiteral("-U"), QStringLiteral("quv")}))
            return QStringLiteral("initdb failed: ") + m_output;
        if (!start())
            return QStringLiteral("the cluster does not start: ") + m_output;
        return QString();
    }

    int port() const { return m_port; }
    // The layer's URL of a database of the cluster.
    QString url(const QString &database = QStringLiteral("postgres")) const
    {
        return QStringLiteral("postgresql://quv@127.0.0.1:%1/%2").arg(m_port).arg(database);
    }

    bool start()
    {
        m_started = control({QStringLiteral("start")});
        return m_started;
    }
    // A fast stop ends every backend, as an operator's does.
    bool stop()
    {
        closeCheck();
        const bool ok = control({QStringLiteral("-m"), QStringLiteral("fast"), QStringLiteral("stop")});
        m_started = !ok;
        return ok;
    }
    // `immediate`: the server is killed, as a crash or an out-of-memory kill does, and recovers
    // at the start.
    bool restart(bool immediate = false)
    {
        closeCheck();
        return control({QStringLiteral("-m"), immediate ? QStringLiteral("immediate") : QStringLiteral("fast"),
                        QStringLiteral("restart")});
    }

    // A connection of the test's own, opened again after a restart.
    QSqlDatabase check()
    {
        QSqlDatabase db = QSqlDatabase::database(checkName(), false);
        if (!db.isValid()) {
            db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), checkName());
            db.setHostName(QStringLiteral("127.0.0.1"));
            db.setPort(m_port);
            db.setUserName(QStringLiteral("quv"));
            db.setDatabaseName(QStringLiteral("postgres"));
        }
        if (!db.isOpen())
            db.open();
        return db;
    }
    // The first column of the first row, or -1.
    qlonglong value(const QString &sql)
    {
        QSqlQuery query(check());
        if (!query.exec(sql) || !query.next()) {
            closeCheck();
            return -1;
        }
        return query.value(0).toLongLong();
    }
    bool exec(const QString &sql)
    {
        QSqlQuery query(check());
        return query.exec(sql);
    }
    QString log() const
    {
        QFile file(m_dir.path() + QStringLiteral("/log"));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

private:
    QString data() const { return m_dir.path() + QStringLiteral("/data"); }
    QString checkName() const { return QStringLiteral("pgcluster-check-%1").arg(quintptr(this)); }
    void closeCheck()
    {
        if (!QSqlDatabase::contains(checkName()))
            return;
        QSqlDatabase::database(checkName(), false).close();
        QSqlDatabase::removeDatabase(checkName());
    }
    bool control(const QStringList &action)
    {
        return run(m_bin + QStringLiteral("/pg_ctl"),
                   QStringList{QStringLiteral("-D"), data(), QStringLiteral("-l"), m_dir.path() + QStringLiteral("/log"),
                               QStringLiteral("-w"), QStringLiteral("-o"),
                               QStringLiteral("-p %1 -k %2 -c listen_addresses=127.0.0.1 -c fsync=off").arg(m_port).arg(m_dir.path())}
                       + action);
    }
    bool run(const QString &program, const QStringList &arguments)
    {
        QProcess process;
        process.setProcessChannelMode(QProcess::MergedChannels);
        if (::geteuid() == 0)
            process.start(QStringLiteral("runuser"), QStringList{QStringLiteral("-u"), QStringLiteral("postgres"), QStringLiteral("--"), program} + arguments);
        else
            process.start(program, arguments);
        const bool ok = process.waitForFinished(120000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
        m_output = QString::fromLocal8Bit(process.readAll());
        return ok;
    }

    QTemporaryDir m_dir;
    QString m_bin;
    QString m_output;
    int m_port = 0;
    bool m_started = false;
};

#endif
