// The SQL queue program against psql on the same PostgreSQL database, in the same run.
//
// Throughput: N INSERT statements (default 100,000), posted to the running program in requests
// of 1000 lines over one kept connection; the time runs from the first request until every row
// is in the table (polled every 5 ms). The reference is one psql session, connected before
// timing, that runs the same statements from a file (\i, as psql -f does: one statement after
// the other, each committed on its own); its time runs from the \i until psql echoes a marker
// after it. The table is emptied before every round of either side, outside the timing. Also
// printed: the answer times of the requests of the counted rounds (p50, p99; goal p99 under 5 ms).
//
// Memory: 1,000,000 distinct statements posted with `expires` 5 for a connection name that no
// database stands behind (their execution fails at once, so only the queue is measured); the
// program's resident size before, after the requests and once their windows have passed.
//
// usage: bench_sqlqueue PROGRAM [STATEMENTS [ROUNDS]]   (QUV_TEST_PG_URL names the cluster)
#include "benchcompare.h"
#include "cplugincommand.h"
#include "pgadmin.h"
#include "procstatus.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

const int LinesPerRequest = 1000;
const char BenchDatabase[] = "quvbench_sqlqueue";

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

int freePort()
{
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    return server.serverPort();
}

double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return -1;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, size_t(p * double(values.size())))];
}

// One kept connection to the program's internal channel.
class Poster
{
public:
    bool connectTo(int port)
    {
        m_socket.connectToHost(QHostAddress::LocalHost, quint16(port));
        return m_socket.waitForConnected(5000);
    }
    // Posts the body and reads the whole answer; the answer time in ms, negative on failure.
    double post(const QByteArray &body)
    {
        QElapsedTimer timer;
        timer.start();
        m_socket.write("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + QByteArray::number(body.size())
                       + "\r\n\r\n" + body);
        QByteArray answer;
        for (;;) {
            const int end = answer.indexOf("\r\n\r\n");
            if (end >= 0) {
                // The queue's answers carry no body.
                if (!answer.startsWith("HTTP/1.1 200"))
                    return -1;
                return double(timer.nsecsElapsed()) / 1e6;
            }
            if (!m_socket.waitForReadyRead(10000))
                return -1;
            answer += m_socket.readAll();
        }
    }

private:
    QTcpSocket m_socket;
};

struct Bench
{
    PgAdmin pg;
    QString program;
    QTemporaryDir work;
    QProcess service;
    int port = 0;
    QSqlDatabase check;
    QProcess psql;
    QStringList statements;
    QString statementFile;
    // The answers of the counted rounds (the warm-up round's are left out, as its times are).
    std::vector<double> answers;
    int oursRounds = 0;
    int marker = 0;

    bool psqlCommand(const QString &sql)
    {
        QProcess p;
        p.setProcessEnvironment(pg.env());
        p.start(QStringLiteral("psql"), pg.args(QStringLiteral("postgres")) + QStringList{QStringLiteral("-X"), QStringLiteral("-q"),
                                                                                       QStringLiteral("-c"), sql});
        return p.waitForFinished(60000) && p.exitCode() == 0;
    }

    bool startService()
    {
        const QString settings = work.filePath(QStringLiteral("settings"));
        QDir().mkpath(settings);
        QDir().mkpath(work.filePath(QStringLiteral("xdg/QuvZarn")));
        QDir().mkpath(work.filePath(QStringLiteral("data")));
        const QUrl u(pg.url(QLatin1String(BenchDatabase)));
        port = freePort();
        if (!writeFile(settings + QStringLiteral("/quvservices.ini"),
                       "companiesCount = 1\nconnectionName = Services\nconnectionId = Services\nlanguage = en\n"
                       "dbType = postgresql\nhost = " + u.host().toUtf8() + "\nport = " + QByteArray::number(u.port(5432))
                           + "\ndbName = " + QByteArray(BenchDatabase) + "\nusername = " + u.userName().toUtf8()
                           + "\npassword = " + u.password().toUtf8() + "\n")
            || !writeFile(settings + QStringLiteral("/quvsqlqueueservice.ini"),
                          "logLevel = Info\ninternalPort = " + QByteArray::number(port) + "\n")
            || !writeFile(work.filePath(QStringLiteral("xdg/QuvZarn/Server.conf")),
                          "[General]\nDataDir=" + QFile::encodeName(work.filePath(QStringLiteral("data"))) + "\n"))
            return false;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_CONFIG_DIRS"), work.filePath(QStringLiteral("xdg")));
        env.insert(QStringLiteral("TMPDIR"), work.path());
        service.setProcessEnvironment(env);
        service.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        service.start(program, {QStringLiteral("-e"), QStringLiteral("-home"), settings});
        if (!service.waitForStarted(5000))
            return false;
        for (int i = 0; i < 600; ++i) {
            QTcpSocket probe;
            probe.connectToHost(QHostAddress::LocalHost, quint16(port));
            if (probe.waitForConnected(100))
                return true;
            QThread::msleep(50);
        }
        return false;
    }

    bool startPsql()
    {
        psql.setProcessEnvironment(pg.env());
        psql.setProcessChannelMode(QProcess::MergedChannels);
        psql.start(QStringLiteral("psql"), pg.args(QLatin1String(BenchDatabase)) + QStringList{QStringLiteral("-X"), QStringLiteral("-q")});
        return psql.waitForStarted(5000) && psqlRun(QString()) >= 0;
    }
    // Runs the psql lines and waits for the marker after them; the time in ms, -1 on failure.
    double psqlRun(const QString &lines)
    {
        const QByteArray mark = "bench-done-" + QByteArray::number(++marker);
        QByteArray seen;
        QElapsedTimer timer;
        timer.start();
        psql.write((lines + QStringLiteral("\n\\echo ")).toUtf8() + mark + "\n");
        while (!seen.contains(mark)) {
            if (!psql.waitForReadyRead(120000))
                return -1;
            seen += psql.readAll();
            // Only the tail can still hold the start of the marker.
            if (seen.size() > 4096)
                seen = seen.right(1024);
        }
        return double(timer.nsecsElapsed()) / 1e6;
    }

    bool emptyTable()
    {
        QSqlQuery q(check);
        return q.exec(QStringLiteral("truncate table t"));
    }
    qint64 rowCount()
    {
        QSqlQuery q(check);
        return q.exec(QStringLiteral("select count(*) from t")) && q.next() ? q.value(0).toLongLong() : -1;
    }

    double oursRound()
    {
        if (!emptyTable())
            return -1;
        Poster poster;
        if (!poster.connectTo(port))
            return -1;
        QElapsedTimer timer;
        timer.start();
        for (int at = 0; at < statements.size(); at += LinesPerRequest) {
            const double answer = poster.post(statements.mid(at, LinesPerRequest).join(QLatin1Char('\n')).toUtf8());
            if (answer < 0)
                return -1;
            if (oursRounds > 0)
                answers.push_back(answer);
        }
        while (rowCount() < statements.size()) {
            if (timer.elapsed() > 600000)
                return -1;
            QThread::msleep(5);
        }
        ++oursRounds;
        return double(timer.nsecsElapsed()) / 1e6;
    }

    double psqlRound()
    {
        if (!emptyTable())
            return -1;
        const double ms = psqlRun(QStringLiteral("\\i ") + statementFile);
        return ms >= 0 && rowCount() == statements.size() ? ms : -1;
    }

    void memory()
    {
        const qint64 pid = service.processId();
        const qint64 before = procStatusKiB("VmRSS", pid);
        Poster poster;
        if (!poster.connectTo(port)) {
            std::printf("memory: no connection\n");
            return;
        }
        const int total = 1000000;
        for (int at = 0; at < total; at += LinesPerRequest) {
            QStringList lines;
            for (int i = at; i < at + LinesPerRequest; ++i)
                lines << QStringLiteral("update nowhere set a = %1 where b = 'distinct statement'").arg(i);
            CPluginCommand command;
            command.setCommand(QStringLiteral("SqlQueue"));
            command.addParameter(QStringLiteral("queries"), lines);
            command.addParameter(QStringLiteral("companyId"), QStringLiteral("bench-no-database"));
            command.addParameter(QStringLiteral("dependent"), true);
            command.addParameter(QStringLiteral("expires"), 5);
            if (poster.post(command.serialize()) < 0) {
                std::printf("memory: request failed\n");
                return;
            }
        }
        const qint64 full = procStatusKiB("VmRSS", pid);
        QElapsedTimer waited;
        waited.start();
        qint64 after = full;
        // The windows end 5 s after their statements; the purge runs at most a second later.
        while (waited.elapsed() < 20000) {
            QThread::msleep(500);
            after = procStatusKiB("VmRSS", pid);
            if (waited.elapsed() > 8000 && after < full - (full - before) / 2)
                break;
        }
        std::printf("memory (VmRSS of the program): start %.1f MiB, after 1,000,000 distinct statements with expires 5 "
                    "%.1f MiB, %.1f s later %.1f MiB\n",
                    before / 1024.0, full / 1024.0, waited.elapsed() / 1000.0, after / 1024.0);
    }
};

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_NO_GLIB", "1");
    QCoreApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_sqlqueue PROGRAM [STATEMENTS [ROUNDS]]\n");
        return 2;
    }
    Bench b;
    b.program = QString::fromLocal8Bit(argv[1]);
    const int count = argc > 2 ? QByteArray(argv[2]).toInt() : 100000;
    const int rounds = argc > 3 ? QByteArray(argv[3]).toInt() : 3;
    b.pg.admin = QUrl(qEnvironmentVariable("QUV_TEST_PG_URL"));
    if (b.pg.admin.isEmpty()) {
        std::fprintf(stderr, "bench_sqlqueue: QUV_TEST_PG_URL not set\n");
        return 2;
    }
    if (!b.psqlCommand(QStringLiteral("drop database if exists %1").arg(QLatin1String(BenchDatabase)))
        || !b.psqlCommand(QStringLiteral("create database %1").arg(QLatin1String(BenchDatabase)))) {
        std::fprintf(stderr, "bench_sqlqueue: cannot make the database\n");
        return 1;
    }
    b.check = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), QStringLiteral("check"));
    const QUrl u(b.pg.url(QLatin1String(BenchDatabase)));
    b.check.setHostName(u.host());
    b.check.setPort(u.port(5432));
    b.check.setUserName(u.userName());
    b.check.setPassword(u.password());
    b.check.setDatabaseName(QLatin1String(BenchDatabase));
    if (!b.check.open()) {
        std::fprintf(stderr, "bench_sqlqueue: %s\n", qPrintable(b.check.lastError().text()));
        return 1;
    }
    QSqlQuery(b.check).exec(QStringLiteral("create table t(a int, b varchar(40))"));
    for (int i = 0; i < count; ++i)
        b.statements << QStringLiteral("insert into t values(%1, 'row %1')").arg(i);
    b.statementFile = b.work.filePath(QStringLiteral("statements.sql"));
    if (!writeFile(b.statementFile, (b.statements.join(QStringLiteral(";\n")) + QStringLiteral(";\n")).toUtf8())) {
        std::fprintf(stderr, "bench_sqlqueue: cannot write the statements\n");
        return 1;
    }
    if (!b.startService() || !b.startPsql()) {
        std::fprintf(stderr, "bench_sqlqueue: the program or psql did not start\n");
        return 1;
    }

    BenchCompare compare("ms");
    const int ours = compare.addSide("sqlqueue", [&] { return b.oursRound(); });
    const int reference = compare.addSide("psql", [&] { return b.psqlRound(); });
    std::printf("%d INSERT statements: the program (requests of %d lines on one connection, until all rows are in "
                "the table) against one psql session running them from a file (\\i, each statement committed on "
                "its own), %d rounds in turns after a warm-up round of each\n",
                count, LinesPerRequest, rounds);
    const bool ran = compare.run(rounds);
    compare.printSides();
    bool met = ran && compare.printRatio(ours, reference, 1.0, true);
    const double p99 = percentile(b.answers, 0.99);
    std::printf("request answers: %zu, p50 %.2f ms, p99 %.2f ms (goal: p99 under 5 ms, %s)\n", b.answers.size(),
                percentile(b.answers, 0.5), p99, p99 < 5 ? "met" : "not met");
    met = met && p99 < 5;
    b.memory();

    b.psql.write("\\q\n");
    b.psql.waitForFinished(5000);
    b.service.terminate();
    b.service.waitForFinished(60000);
    b.check.close();
    return met ? 0 : 1;
}
