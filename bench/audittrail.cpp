// Appending to one document's signed audit trail on a PostgreSQL shard: every append reads,
// verifies, extends, signs and compresses the whole list, so its cost grows with the list.
// Prints the time of the 10th and of the 1000th append of the same run, their ratio, and the
// signing of the 1000-action list against "openssl speed rsa2048" (the bare RSA signature,
// the floor of any signing), and what the check of the list's signer adds to an append.
// usage: bench_audittrail [ACTIONS]   (cluster from QUV_TEST_PG_URL)

#include "cdocumentactions.h"
#include "certificate.h"
#include "csessionbase.h"
#include "database.h"
#include "databasedriver.h"
#include "databasetable.h"
#include "quvservices.h"
#include "quvsigner.h"
#include "shardsessions.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QLoggingCategory>
#include <QProcess>
#include <QRegularExpression>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QUrl>

#include <algorithm>
#include <cstdio>

namespace {

// Both databases are dropped and made anew by each run, so these names must not belong to anything
// worth keeping on the cluster.
const char *const MainName = "quvbench_audit_main";
const char *const ShardName = "quvbench_audit_shard";
const QString docId = QStringLiteral("bench-doc");

// Swaps only the path of the URL, so host, port and login stay those of the base; full encoding
// keeps special characters in the password parseable when the URL is read again.
QString withDatabase(const QString &base, const QString &name)
{
    QUrl u(base);
    u.setPath(QLatin1Char('/') + name);
    return u.toString(QUrl::FullyEncoded);
}

bool exec(QSqlDatabase &db, const QString &sql)
{
    QSqlQuery q(db);
    if (!q.exec(sql)) {
        std::fprintf(stderr, "audittrail bench: %s: %s\n", qPrintable(sql), qPrintable(q.lastError().text()));
        return false;
    }
    return true;
}

// Takes a copy, so sorting leaves the caller's samples in their order. With 5 values it picks
// index 2, with 7 index 3; no values give 0.
double median(QVector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.isEmpty() ? 0 : v.at(v.size() / 2);
}

// Milliseconds of one bare RSA-2048 signature as OpenSSL measures it; 0 when it cannot run.
double opensslSignMs()
{
    QProcess p;
    p.start(QStringLiteral("openssl"), {QStringLiteral("speed"), QStringLiteral("-seconds"), QStringLiteral("2"),
                                        QStringLiteral("rsa2048")});
    if (!p.waitForFinished(120000))
        return 0;
    // The first figure after "2048 bits" is the seconds per signature: 0.000500s is captured as
    // 0.000500 and returned as 0.5 ms.
    const QRegularExpression line(QStringLiteral("rsa\\s+2048 bits\\s+([0-9.]+)s"));
    const QRegularExpressionMatch m = line.match(QString::fromLocal8Bit(p.readAllStandardOutput()));
    return m.hasMatch() ? m.captured(1).toDouble() * 1000.0 : 0;
}

} // namespace

// Builds a main database and a shard, appends to one document through a session, then times
// signing and verification apart on the list the last append returned. A failed step ends the run
// with 1 and may leave the databases behind for the next run to drop.
int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // The trail writes every list it signs to the debug log; that is not what is measured.
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false\n*.warning=true"));
    // At least 20 appends keep the two samples apart: with 20, the early one covers 8 to 12 and
    // the late one 16 to 20. Text that is no number counts as 0 and so becomes 20 too.
    const int count = argc > 1 ? qMax(20, atoi(argv[1])) : 1000;
    const QString base = qEnvironmentVariable("QUV_TEST_PG_URL");
    if (base.isEmpty()) {
        std::fprintf(stderr, "audittrail bench: QUV_TEST_PG_URL is not set\n");
        return 1;
    }

    bool ok = false;
    {
        QSqlDatabase admin = Database::open(base, QStringLiteral("bench-admin"), &ok);
        if (!ok)
            return 1;
        // The drop clears what an earlier run left. It has no force here, so it fails while
        // another connection still uses the database.
        for (const char *n : {MainName, ShardName}) {
            if (!exec(admin, QStringLiteral("drop database if exists %1").arg(QLatin1String(n)))
                || !exec(admin, QStringLiteral("create database %1").arg(QLatin1String(n))))
                return 1;
        }
        admin.close();
    }
    QTemporaryDir dir;
    // Set before the session exists, in a directory that is removed when main returns, so the
    // audit key's password file does not outlive the run.
    CSessionBase::setAuditKeyPasswordFile(dir.filePath(QStringLiteral("audit.pwd")));

    const QString shardUrl = withDatabase(base, QLatin1String(ShardName));
    {
        // The shard's tables are made by hand with the columns the trail uses. The document's row
        // starts with a null audit_actions, so the first append begins a new list.
        QSqlDatabase shard = Database::open(shardUrl, QStringLiteral("bench-shard"), &ok);
        if (!ok
            || !exec(shard, QStringLiteral("create table quv_audit_log (id varchar(32) primary key, docid varchar(64),"
                                           " packageid varchar(64), action_time timestamp, type integer,"
                                           " userid varchar(64), username varchar(255), data varchar(255),"
                                           " sourceid varchar(64), sourcename varchar(255),"
                                           " authorizeruserid varchar(64), authorizerusername varchar(255))"))
            || !exec(shard, QStringLiteral("create table quv_audit_log_details (id varchar(32) primary key,"
                                           " action_id varchar(32), detail_id varchar(255),"
                                           " detail_name varchar(4000), detail_data bytea, is_context integer)"))
            || !exec(shard, QStringLiteral("create table quv_documents_objects (id varchar(64) primary key,"
                                           " audit_actions bytea)"))
            || !exec(shard, QStringLiteral("insert into quv_documents_objects (id) values ('%1')").arg(docId)))
            return 1;
        shard.close();
    }

    CSessionBase session;
    session.setConnectionUrl(withDatabase(base, QLatin1String(MainName)));
    if (!session.dbConnect()) {
        std::fprintf(stderr, "audittrail bench: %s\n", qPrintable(session.lastError()));
        return 1;
    }
    const DatabaseTable settings = QUVServices::table(QStringLiteral("quv_global_settings"));
    const QUrl u(shardUrl);
    // User name and password are filled in last and in one call, so a percent sequence inside
    // either is not taken for a place marker. They are decoded because this is a plain list of
    // settings and not a URL.
    const QString shardList = QStringLiteral("companiesCount = 1\nconnectionId = bench\nconnectionName = bench\n"
                                             "dbType = postgresql\nhost = %1\nport = %2\ndbName = %3\n"
                                             "username = %4\npassword = %5\nconnectionStatus = 3")
                                  .arg(u.host()).arg(u.port()).arg(QLatin1String(ShardName))
                                  .arg(u.userName(QUrl::FullyDecoded), u.password(QUrl::FullyDecoded));
    // The settings table has to exist before the value can be stored in it, and both steps come
    // before the shard connections are set up.
    if (!session.driver()->updateTable(session.database(), settings)
        || !session.setGlobalSettingsValue(QStringLiteral("SE_ShardDatabaseConnections"), shardList.toUtf8())) {
        std::fprintf(stderr, "audittrail bench: %s\n", qPrintable(session.lastError()));
        return 1;
    }
    session.initShardConnections();
    // The same certificate signs in the separate signing rounds below and is the one expected
    // signer in the check of the list.
    const Certificate cert = session.auditLogCertificate();
    if (cert.isNull())
        return 1;

    // Times of the appends around the 10th and the last one, each from its own neighbours.
    QVector<double> early;
    QVector<double> late;
    // Overwritten by each append, so after the loop it holds the complete signed list that the
    // later measurements work on.
    QByteArray lastSigned;
    const QDateTime start = QDateTime::currentDateTime();
    for (int i = 1; i <= count; ++i) {
        // Each action is dated one millisecond after the one before, so the times rise strictly
        // however fast the loop runs.
        CDocumentAction action(docId, start.addMSecs(i), 66, QStringLiteral("bench"));
        action.setUserName(QStringLiteral("Bench User"));
        action.setData(QStringLiteral("notification %1").arg(i));
        // Must equal the connectionId in the shard list above, which names the connection to the
        // shard.
        action.setShardId(QStringLiteral("bench"));
        action.addDetail(CDocumentActionDetail(QStringLiteral("TO"), QStringLiteral("receiver@example.org")));
        QElapsedTimer t;
        // Started once the action is complete, so only the append itself is timed.
        t.start();
        if (!session.addAuditAction(action, true, &lastSigned, true)) {
            std::fprintf(stderr, "audittrail bench: append %d failed: %s\n", i, qPrintable(session.lastError()));
            return 1;
        }
        const double ms = t.nsecsElapsed() / 1e6;
        // Five samples centred on the 10th append, 8 to 12; a single one would be at the mercy of
        // noise.
        if (i >= 8 && i <= 12)
            early << ms;
        // The last five appends: 996 to 1000 for a count of 1000.
        if (i > count - 5)
            late << ms;
    }

    // Verifying the signed list also yields the XML inside it, which the signing rounds then sign
    // afresh.
    QUVSigner reader;
    if (!reader.verify(lastSigned, 0))
        return 1;
    const QByteArray xml = reader.getData();
    QVector<double> signs;
    for (int r = 0; r < 7; ++r) {
        // A new signer each round, made before the clock starts, so that every round signs the
        // same XML and its construction is not counted.
        QUVSigner signer(xml);
        QElapsedTimer t;
        t.start();
        if (signer.signData(cert, QDateTime::currentDateTimeUtc(), QString(), 0) != QUVSigner::Ok)
            return 1;
        signs << t.nsecsElapsed() / 1e6;
    }
    const double floorMs = opensslSignMs();

    // What the signer check adds to one append: verification that names the expected signer
    // instead of taking any, and the read of the trail's mark (the replaced certificates are
    // read only for a list the current certificate did not sign). Both sides alternate, the
    // first round of each is a warm-up.
    const QList<QByteArray> trusted{cert.certEncoded()};
    // The mark's id is the MD5, as 32 hex digits, of a fixed prefix and the document's id. It has
    // to match the id the trail stored; otherwise the select below finds no mark and the run ends.
    const QString markId = QString::fromLatin1(
        QCryptographicHash::hash(QByteArrayLiteral("signed audit trail\n") + docId.toUtf8(), QCryptographicHash::Md5)
            .toHex());
    QVector<double> anySigner;
    QVector<double> expectedSigner;
    QVector<double> lookups;
    // Eight rounds less the warm-up leave seven values for each median.
    for (int r = 0; r < 8; ++r) {
        QElapsedTimer t;
        QUVSigner plain;
        t.start();
        const bool plainOk = plain.verify(lastSigned, 0);
        const double a = t.nsecsElapsed() / 1e6;
        QUVSigner checked;
        t.restart();
        const bool checkedOk = checked.verify(lastSigned, trusted);
        const double b = t.nsecsElapsed() / 1e6;
        // The list's select with and without the mark that rides along with it.
        QList<QVariantList> rows;
        // Both selects read the same list from the same row, so the difference of their times is
        // the cost of the subselect for the mark. Noise can make a single difference negative.
        t.restart();
        const bool read = session.shardSessions()->executeQuery(
            QStringLiteral("select audit_actions, (select m.id from quv_audit_log_details m where m.id = ?)"
                           " from quv_documents_objects where id = ?"),
            QVariantList{markId, docId}, rows, SqlThread::NoQueryFlags, QStringLiteral("bench"));
        const double withMark = t.nsecsElapsed() / 1e6;
        QList<QVariantList> bare;
        t.restart();
        const bool readBare = session.shardSessions()->executeQuery(
            QStringLiteral("select audit_actions from quv_documents_objects where id = ?"), QVariantList{docId}, bare,
            SqlThread::NoQueryFlags, QStringLiteral("bench"));
        const double c = withMark - t.nsecsElapsed() / 1e6;
        // An empty second column means the mark was not found; the timing would then be that of a
        // miss, so the run fails instead of reporting it.
        if (!readBare || rows.isEmpty() || rows.first().value(1).toString().isEmpty())
            return 1;
        if (!plainOk || !checkedOk || !read || rows.isEmpty())
            return 1;
        // Skipped only after the checks, so a failure in the warm-up round still ends the run.
        if (r == 0)
            continue;
        anySigner << a;
        expectedSigner << b;
        lookups << c;
    }
    // Each part is held at 0 or above, so noise in one cannot hide the cost of the other: verify
    // medians of 1.25 and 1.30 ms with a lookup of -0.02 ms give 0.05 ms, not 0.03.
    const double checkMs = qMax(0.0, median(expectedSigner) - median(anySigner)) + qMax(0.0, median(lookups));

    const double e = median(early);
    const double l = median(late);
    std::printf("audit trail append, one document on a PostgreSQL shard (median of 5 appends each)\n");
    std::printf("  10th action:      %8.2f ms\n", e);
    std::printf("  %4dth action:    %8.2f ms   (list of %d bytes signed)\n", count, l, lastSigned.size());
    // The ratios and percentages print 0 when their divisor is 0, as the one against openssl does
    // when that tool could not run.
    std::printf("  ratio:            %8.2f\n", e > 0 ? l / e : 0);
    std::printf("signing the %d-action list (%d bytes of XML), median of 7\n", count, xml.size());
    std::printf("  QUVSigner:        %8.3f ms\n", median(signs));
    std::printf("  openssl rsa2048:  %8.3f ms   (bare signature, the floor)\n", floorMs);
    std::printf("  ratio:            %8.2f\n", floorMs > 0 ? median(signs) / floorMs : 0);
    std::printf("signer check of one append (list of %d actions), median of 7\n", count);
    std::printf("  verify, any signer:      %8.3f ms\n", median(anySigner));
    std::printf("  verify, expected signer: %8.3f ms\n", median(expectedSigner));
    std::printf("  list select with the mark minus without: %7.3f ms\n", median(lookups));
    // The share is taken of the late append: 0.5 ms on one of 20 ms prints as 2.5 %.
    std::printf("  added to an append:      %8.3f ms   (%.1f %% of the %dth append; signing %.3f ms)\n", checkMs,
                l > 0 ? 100.0 * checkMs / l : 0, count, median(signs));
    std::printf("  the same cost on the 10th append: %.1f %%\n", e > 0 ? 100.0 * checkMs / e : 0);

    // The session and its shard connections are closed before the drop, because PostgreSQL refuses
    // to drop a database in use; force ends any connection still left. A drop that fails is
    // printed but does not change the exit code.
    session.dbClose();
    {
        QSqlDatabase admin = Database::open(base, QStringLiteral("bench-admin2"), &ok);
        session.shardSessions()->closeConnections();
        for (const char *n : {MainName, ShardName})
            exec(admin, QStringLiteral("drop database if exists %1 with (force)").arg(QLatin1String(n)));
    }
    return 0;
}
