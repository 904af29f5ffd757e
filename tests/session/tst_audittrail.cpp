/*
 * Drives CSessionBase against real databases and compares what addAuditAction, auditLogCertificate
 * and getAuditActions return with what ends up stored. A test opens with QUV_AUDIT_SETUP, which
 * builds fresh databases and a connected session. It then often alters rows or settings behind the
 * session by direct SQL, calls the session and reads the result back through rows, storedList and
 * openList. The stored list is opened here by separate steps (uncompress, verify, parse), so the
 * session's own reading code is not its only judge. The path of the audit key password file is
 * shared by all sessions of the process, which is why prepare sets it before a certificate is
 * asked for.
 */
#include "audittables.h"
#include "cdocumentactions.h"
#include "csessionbase.h"
#include "databasedriver.h"
#include "databasedriverfactory.h"
#include "quvservices.h"
#include "quvsigner.h"
#include "secretfile.h"
#include "sessiontest.h"
#include "shardfixture.h"
#include "shardlist.h"
#include "shardsessions.h"
#include "logcapture.h"
#include "testpki.h"

#include <QRegularExpression>
#include <QSignalSpy>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <sys/stat.h>

// The signed per-document audit trail of the session, on one shard database of each engine:
// action and detail rows, the signed and compressed list of each document, the signing
// certificate in the global settings and the reads of actions with their details.
class tst_AuditTrail : public QObject
{
    Q_OBJECT
private slots:
    // Tests that vary only by database engine take their rows from addEngineRows. The others
    // define a data function that adds the engine column first and their own columns after it.
    // Either way the engine column must exist, because QUV_AUDIT_SETUP fetches it.
    void emptyShardIdWritesNothing_data() { QuvTest::addEngineRows(); }
    void emptyShardIdWritesNothing();
    void storesActionAndDetails_data() { QuvTest::addEngineRows(); }
    void storesActionAndDetails();
    void signedListVerifies_data() { QuvTest::addEngineRows(); }
    void signedListVerifies();
    void plainListUpgraded_data();
    void plainListUpgraded();
    void trailContentNeverLogged_data();
    void trailContentNeverLogged();
    void brokenListKept_data();
    void brokenListKept();
    void failedDetailLeavesNoRows_data() { QuvTest::addEngineRows(); }
    void failedDetailLeavesNoRows();
    void foreignSignerRefused_data();
    void foreignSignerRefused();
    void unsignedOverSignedRefused_data();
    void unsignedOverSignedRefused();
    void renewalKeepsOldListsReadable_data() { QuvTest::addEngineRows(); }
    void renewalKeepsOldListsReadable();
    void markerListRebuiltFromTables_data() { QuvTest::addEngineRows(); }
    void markerListRebuiltFromTables();
    void certificateRenewal_data();
    void certificateRenewal();
    void certificateNotLoadable_data();
    void certificateNotLoadable();
    void firstCertificateMakesPasswordFile_data() { QuvTest::addEngineRows(); }
    void firstCertificateMakesPasswordFile();
    void certificateNotStored_data() { QuvTest::addEngineRows(); }
    void certificateNotStored();
    void passwordFileNotMadeIsReported_data() { QuvTest::addEngineRows(); }
    void passwordFileNotMadeIsReported();
    void concurrentWritersLoseNothing_data() { QuvTest::addEngineRows(); }
    void concurrentWritersLoseNothing();
    void detailsReadInBatches_data() { QuvTest::addEngineRows(); }
    void detailsReadInBatches();
    void failedEarlierBatchIsReported_data() { QuvTest::addEngineRows(); }
    void failedEarlierBatchIsReported();

private:
    // A session on a fresh main database with its shard sessions over one fresh shard that
    // holds the audit tables; the audit key password file lives in a temporary folder.
    struct Setup
    {
        // One shard is requested, so the tests address it as shards.at(0) throughout.
        explicit Setup(const QString &engine) : main(engine), shards(engine, 1) {}
        QuvTest::DbFixture main;
        QuvTest::ShardFixture shards;
        QTemporaryDir dir;
        // Declared after the databases and the folder: members are destroyed in reverse order, so
        // the session goes away while its databases and the password file's folder still exist.
        CSessionBase session;
        QString shardId;
        // Gives only the path and creates nothing. Some tests put a file there first, others check
        // that the session makes one or leaves the path empty.
        QString passwordFile() const { return dir.filePath(QStringLiteral("audit.pwd")); }
        // The handle for direct SQL on the shard, used to prepare rows and to look at them without
        // going through the session.
        QSqlDatabase shard() { return shards.at(0).checkConnection(); }
    };
    // Stops at the first step that fails and returns false. With withShards false the shard gets
    // no audit tables and shardId stays empty, which is enough for tests that only deal with the
    // certificate.
    static bool prepare(Setup &setup, bool withShards = true);
    static bool openMain(CSessionBase &session, const QString &url);
};

// Has to be a macro: QSKIP and QVERIFY2 return from the function they stand in, and the Setup must
// stay alive as a local variable of the test. The skip reason is checked before readiness, so an
// engine that cannot be used here skips the test and does not fail it. It also declares a variable
// called engine, so use it once per function.
#define QUV_AUDIT_SETUP(name, withShards)                                           \
    QFETCH(QString, engine);                                                        \
    Setup name(engine);                                                             \
    if (!name.shards.skipReason().isEmpty())                                        \
        QSKIP(qPrintable(name.shards.skipReason()));                                \
    QVERIFY2(name.main.isReady() && name.shards.isReady(), qPrintable(name.shards.error())); \
    QVERIFY2(prepare(name, withShards), qPrintable(name.session.lastError()))

namespace {

// Numbers the shard ids, audit0, audit1 and so on, so two setups in one process do not share an
// id.
QAtomicInt s_run;
// The single document of these tests. addDocument, storedList and the actions built here all use
// it, so each fresh shard holds at most this one document row.
const QString docId = QStringLiteral("doc-1");
// A fixed base time. Tests that depend on order add seconds to it and so do not depend on the
// clock.
const QDateTime t0(QDate(2024, 3, 4), QTime(10, 0, 0));

// Runs one statement, with values bound to the question marks in order. A failure is logged with
// the statement and returned as false; it does not stop the test, so callers wrap the call in
// QVERIFY.
bool exec(QSqlDatabase db, const QString &sql, const QVariantList &values = QVariantList())
{
    QSqlQuery q(db);
    // Schema statements cannot be prepared on PostgreSQL.
    if (values.isEmpty()) {
        if (!q.exec(sql))
            qWarning() << "test statement" << sql << q.lastError().text();
        // A query is active only after a successful exec, so this is the result of the call above.
        return q.isActive();
    }
    if (!q.prepare(sql)) {
        qWarning() << "test statement" << sql << q.lastError().text();
        return false;
    }
    for (const QVariant &v : values)
        q.addBindValue(v);
    if (!q.exec()) {
        qWarning() << "test statement" << sql << q.lastError().text();
        return false;
    }
    return true;
}

// The table argument may carry a where clause after the name, as unsignedOverSignedRefused uses it
// to count its marks.
int rows(QSqlDatabase db, const QString &table)
{
    return SessionTest::rowCount(db, table);
}

// The document row, with the given stored list (a null value for none).
bool addDocument(QSqlDatabase db, const QVariant &stored = QVariant(QVariant::ByteArray))
{
    // The default value is a null variant of the byte array type, which is bound as SQL NULL and
    // not as an empty value.
    return exec(db, QStringLiteral("insert into quv_documents_objects (id, audit_actions) values (?, ?)"),
                {docId, stored});
}

// Returns an empty array when the column is NULL or empty, but a visible text when the query fails
// or the row is missing. A test that expects an empty result therefore also proves that the
// document row is still there.
QByteArray storedList(QSqlDatabase db)
{
    QSqlQuery q(db);
    q.prepare(QStringLiteral("select audit_actions from quv_documents_objects where id = ?"));
    q.addBindValue(docId);
    if (!q.exec() || !q.next())
        return QByteArray("<no row>");
    return q.value(0).toByteArray();
}

// What openList found out, step by step. signerDer and actions are filled only if verified is
// true, so a list that does not verify shows no actions.
struct OpenedList
{
    bool unpacked = false;
    bool verified = false;
    QByteArray signedBytes;
    QByteArray signerDer;
    CDocumentActions actions;
};

// Undoes the stored form from the outside in: the column is compressed, inside is the signed
// container, and inside that the XML of the actions.
OpenedList openList(const QByteArray &stored)
{
    OpenedList list;
    // qUncompress returns an empty array for data it cannot unpack, which is what the unpacked
    // flag relies on.
    list.signedBytes = qUncompress(stored);
    list.unpacked = !list.signedBytes.isEmpty();
    QUVSigner signer;
    list.verified = signer.verify(list.signedBytes, 0);
    if (list.verified) {
        list.signerDer = signer.getCertificate(0);
        list.actions = CDocumentActions::fromXml(signer.getData());
    }
    return list;
}

// Keeps the order of the list, so comparing the result checks order, number and identity of the
// actions at once.
QStringList ids(const CDocumentActions &actions)
{
    QStringList result;
    for (const CDocumentAction &a : actions)
        result << a.id();
    return result;
}

// An empty id and an invalid time are left for the session to fill in during addAuditAction, which
// takes the action by reference. storesActionAndDetails checks that both are set afterwards.
CDocumentAction newAction(const QString &shardId, const QString &id = QString(), const QDateTime &time = QDateTime())
{
    // storesActionAndDetails expects this type number again in the stored row, so the two must
    // change together.
    CDocumentAction action(docId, time, 66, QStringLiteral("u1"));
    action.setId(id);
    action.setUserName(QStringLiteral("User One"));
    action.setShardId(shardId);
    return action;
}

// A trail document of one action, written before lists were signed.
QByteArray plainList(const QString &id, int type = 20)
{
    // Returns the bare XML. Callers store it as it is, compress it or sign it themselves to get
    // the starting point they need. Only markerListRebuiltFromTables passes a type of its own.
    CDocumentActions trail;
    CDocumentAction old(docId, t0, type, QStringLiteral("u0"));
    old.setId(id);
    trail << old;
    return trail.toXml();
}

// Trims the content because a password file may end in a line break that is not part of the
// password.
QByteArray readPassword(const QString &path)
{
    QByteArray content;
    SecretFile::read(path, &content);
    return content.trimmed();
}

// Issues a certificate named like the session's own one, but from a new test CA on each call. It
// has been valid for 30 days, so only validTo decides whether it is due for renewal. The private
// key is loaded with it, which signing and saving both need.
Certificate identityCertificate(const QDateTime &validTo)
{
    const TestPki::Identity ca = TestPki::makeCa(QStringLiteral("Audit CA"));
    const TestPki::Identity id = TestPki::issue(ca, QStringLiteral("Audit log"), 7,
                                                QDateTime::currentDateTimeUtc().addDays(-30), validTo);
    return Certificate::loadFromMemory(id.pem(), Certificate::FormatPem | Certificate::ContentPrivateKey);
}

// Used for both saving and loading. It must match the form in which the session keeps
// auditlog_cert, because the tests load values the session wrote and the session loads values the
// tests wrote.
const int certificateFormat = 100;

} // namespace

// Connects a session and brings the global settings table up to date, which has to happen before
// any setting is read or written. The writer threads of concurrentWritersLoseNothing call it too,
// on a database where the table already exists.
bool tst_AuditTrail::openMain(CSessionBase &session, const QString &url)
{
    if (!SessionTest::connect(session, url))
        return false;
    const DatabaseTable table = QUVServices::table(QStringLiteral("quv_global_settings"));
    return session.driver() && session.driver()->updateTable(session.database(), table);
}

// The order matters: first the password file path, then the main database with its settings table,
// then the shard's tables, then the shard list in the settings, and last the shard connections,
// which are set up from that list.
bool tst_AuditTrail::prepare(Setup &setup, bool withShards)
{
    // A static setting that applies to every session in the process. Setting it for each Setup
    // keeps a test from using the path of an earlier one, whose temporary folder is gone.
    CSessionBase::setAuditKeyPasswordFile(setup.passwordFile());
    if (!setup.dir.isValid() || !openMain(setup.session, setup.main.url()))
        return false;
    if (!withShards)
        return true;
    QSqlDatabase db = setup.shard();
    DatabaseDriver *driver = DatabaseDriverFactory::driverByName(db.driverName());
    for (const DatabaseTable &t : {QuvTest::auditLogTable(), QuvTest::auditDetailsTable(), QuvTest::documentsObjectsTable()}) {
        if (!driver->updateTable(db, t))
            return false;
    }
    setup.shardId = QStringLiteral("audit%1").arg(s_run.fetchAndAddRelaxed(1));
    // Stored in the main database and not handed to the session, so that further sessions on the
    // same database find the same shard.
    if (!setup.session.setGlobalSettingsValue(QStringLiteral("SE_ShardDatabaseConnections"),
                                              QuvTest::shardListSetting({{setup.shardId, setup.shards.at(0).url(), 3}})))
        return false;
    setup.session.initShardConnections();
    // Success means the shard is really enabled, so an append refused later in a test is not due
    // to a shard that was never connected.
    return setup.session.shardSessions() && setup.session.shardSessions()->hasEnabledConnection(setup.shardId);
}

// Goes through all four combinations of the archive and transaction flags, since the missing shard
// id has to be noticed before either of them matters.
void tst_AuditTrail::emptyShardIdWritesNothing()
{
    QUV_AUDIT_SETUP(setup, true);
    QVERIFY(addDocument(setup.shard()));
    QSignalSpy added(&setup.session, &CSessionBase::addedAuditAction);
    for (bool archive : {false, true}) {
        for (bool transaction : {false, true}) {
            CDocumentAction action = newAction(QString());
            action.addDetail(CDocumentActionDetail(QStringLiteral("d"), QStringLiteral("n")));
            // A recognisable value in the out parameter shows that a refused call neither fills
            // nor clears it.
            QByteArray signedList("untouched");
            // Covers one message, so it is set again for each call. If the message does not come,
            // the test fails.
            QTest::ignoreMessage(QtWarningMsg, "CSessionBase::addAuditAction: action shard id is empty");
            QVERIFY(!setup.session.addAuditAction(action, archive, &signedList, transaction));
            QCOMPARE(signedList, QByteArray("untouched"));
        }
    }
    QCOMPARE(added.count(), 0);
    QCOMPARE(rows(setup.shard(), QStringLiteral("quv_audit_log")), 0);
    QCOMPARE(rows(setup.shard(), QStringLiteral("quv_audit_log_details")), 0);
    // Being empty and not the missing-row text, this also shows that the document row was left in
    // place.
    QVERIFY(storedList(setup.shard()).isEmpty());
}

// Checks both sides of a successful append: the fields filled in on the caller's object and the
// rows in the shard. The action is archived, but without a document row there is nowhere to put a
// list.
void tst_AuditTrail::storesActionAndDetails()
{
    QUV_AUDIT_SETUP(setup, true);
    QSignalSpy added(&setup.session, &CSessionBase::addedAuditAction);
    CDocumentAction action = newAction(setup.shardId);
    // Longer than what is stored: of the 5000 characters the row keeps the first 4000, as checked
    // below, while the append as a whole still succeeds.
    action.addDetail(CDocumentActionDetail(QStringLiteral("FROM"), QString(5000, QLatin1Char('n'))));
    action.addDetail(CDocumentActionDetail(QStringLiteral("TO"), QStringLiteral("to")));
    action.addDetail(CDocumentActionDetail(QStringLiteral("SUBJECT"), QStringLiteral("subject")));
    QByteArray signedList("untouched");
    // No document row: the rows are stored, no list is written.
    QVERIFY2(setup.session.addAuditAction(action, true, &signedList, true), qPrintable(setup.session.lastError()));
    QCOMPARE(signedList, QByteArray("untouched"));
    QCOMPARE(added.count(), 1);
    // The signal carries the action with its final id, the same one the caller finds in its own
    // object.
    QCOMPARE(added.at(0).at(0).value<CDocumentAction>().id(), action.id());

    // A generated id is 32 lower-case hexadecimal digits, for the action and for each detail.
    QVERIFY(QRegularExpression(QStringLiteral("^[0-9a-f]{32}$")).match(action.id()).hasMatch());
    QVERIFY(action.actionTime().isValid());
    QSet<QString> detailIds;
    for (int i = 0; i < 3; ++i) {
        QVERIFY(QRegularExpression(QStringLiteral("^[0-9a-f]{32}$")).match(action.detail(i).id()).hasMatch());
        QCOMPARE(action.detail(i).actionId(), action.id());
        QCOMPARE(action.detail(i).shardId(), setup.shardId);
        detailIds.insert(action.detail(i).id());
    }
    // A set drops equal values, so a size of 3 proves that the three generated ids differ.
    QCOMPARE(detailIds.size(), 3);

    QSqlQuery q(setup.shard());
    QVERIFY(q.exec(QStringLiteral("select id, docid, type, userid from quv_audit_log")));
    QVERIFY(q.next());
    QCOMPARE(q.value(0).toString(), action.id());
    QCOMPARE(q.value(1).toString(), docId);
    QCOMPARE(q.value(2).toInt(), 66);
    QVERIFY(!q.next());
    QVERIFY(q.exec(QStringLiteral("select id, action_id, detail_id, detail_name from quv_audit_log_details")));
    QSet<QString> stored;
    while (q.next()) {
        stored.insert(q.value(0).toString());
        QCOMPARE(q.value(1).toString(), action.id());
        if (q.value(2).toString() == QLatin1String("FROM"))
            QCOMPARE(q.value(3).toString(), QString(4000, QLatin1Char('n')));
    }
    // Compares the ids in the table with those given back to the caller, so no detail is missing
    // and none was stored under another id.
    QCOMPARE(stored, detailIds);
}

// The second append has to read the list that the first one wrote, add to it and sign it again.
// One append runs with the transaction flag and the other without it, so both ways are covered.
void tst_AuditTrail::signedListVerifies()
{
    QUV_AUDIT_SETUP(setup, true);
    QVERIFY(addDocument(setup.shard()));
    CDocumentAction first = newAction(setup.shardId, QString(), t0);
    first.addDetail(CDocumentActionDetail(QStringLiteral("FROM"), QStringLiteral("from")));
    // The short form without the out parameter; its third argument is the transaction flag.
    QVERIFY2(setup.session.addAuditAction(first, true, true), qPrintable(setup.session.lastError()));
    CDocumentAction second = newAction(setup.shardId, QString(), t0.addSecs(5));
    QByteArray signedList;
    QVERIFY2(setup.session.addAuditAction(second, true, &signedList, false), qPrintable(setup.session.lastError()));

    const OpenedList list = openList(storedList(setup.shard()));
    QVERIFY(list.unpacked);
    QVERIFY(list.verified);
    // The caller gets the signed container before compression, so it equals the uncompressed
    // column and not the column itself.
    QCOMPARE(list.signedBytes, signedList);
    QCOMPARE(ids(list.actions), QStringList({first.id(), second.id()}));
    QCOMPARE(list.actions.at(0).detailsCount(), 1);
    QCOMPARE(list.actions.at(0).detail(0).detailName(), QStringLiteral("from"));
    QCOMPARE(list.actions.at(1).actionTime(), t0.addSecs(5));

    // Signed with the certificate kept in the global settings, whose key the password file opens.
    const Certificate stored = Certificate::loadFromMemory(setup.session.getGlobalSettingsValue(QStringLiteral("auditlog_cert")),
                                                           certificateFormat, QString::fromUtf8(readPassword(setup.passwordFile())));
    QVERIFY(stored.hasPrivateKey());
    // Compares the encoded certificates and not their names, since another certificate could carry
    // the same name.
    QCOMPARE(list.signerDer, stored.certEncoded());
}

void tst_AuditTrail::plainListUpgraded_data()
{
    // Adds the engine column, which has to come first because the values of a row are streamed in
    // column order. Two engines with two stored forms give four rows.
    QuvTest::addEngineColumn();
    QTest::addColumn<bool>("compressed");
    for (const char *engine : {"sqlite", "postgresql"}) {
        QTest::addRow("%s: plain text", engine) << QString::fromLatin1(engine) << false;
        QTest::addRow("%s: compressed plain", engine) << QString::fromLatin1(engine) << true;
    }
}

// The old action must stay at the head of the list: upgrading signs the existing content together
// with the new action and does not start a new trail.
void tst_AuditTrail::plainListUpgraded()
{
    QFETCH(bool, compressed);
    QUV_AUDIT_SETUP(setup, true);
    const QByteArray plain = plainList(QStringLiteral("old"));
    QVERIFY(addDocument(setup.shard(), compressed ? qCompress(plain) : plain));

    CDocumentAction first = newAction(setup.shardId);
    QVERIFY2(setup.session.addAuditAction(first, true, true), qPrintable(setup.session.lastError()));
    OpenedList list = openList(storedList(setup.shard()));
    QVERIFY(list.verified);
    QCOMPARE(ids(list.actions), QStringList({QStringLiteral("old"), first.id()}));

    // From now on the list is a signed one and is read as such.
    CDocumentAction second = newAction(setup.shardId);
    QVERIFY2(setup.session.addAuditAction(second, true, true), qPrintable(setup.session.lastError()));
    list = openList(storedList(setup.shard()));
    QVERIFY(list.verified);
    QCOMPARE(ids(list.actions), QStringList({QStringLiteral("old"), first.id(), second.id()}));
}

void tst_AuditTrail::trailContentNeverLogged_data()
{
    QuvTest::addEngineColumn();
    QTest::addColumn<bool>("storedPlain");
    for (const char *engine : {"sqlite", "postgresql"}) {
        QTest::addRow("%s: plain stored list", engine) << QString::fromLatin1(engine) << true;
        QTest::addRow("%s: signed stored list", engine) << QString::fromLatin1(engine) << false;
    }
}

// Appends that read, extend, sign and write a list log ids and sizes, never what the list holds.
void tst_AuditTrail::trailContentNeverLogged()
{
    QFETCH(bool, storedPlain);
    QUV_AUDIT_SETUP(setup, true);
    CDocumentActions trail;
    CDocumentAction old(docId, t0, 20, QStringLiteral("u0"));
    old.setId(QStringLiteral("old"));
    old.setData(QStringLiteral("marker-old-data"));
    trail << old;
    QVERIFY(addDocument(setup.shard(), storedPlain ? QVariant(trail.toXml()) : QVariant(QVariant::ByteArray)));
    // Makes the certificate before the capture starts, so the captured text comes from the appends
    // alone.
    QVERIFY(!setup.session.auditLogCertificate().isNull());

    QuvTest::LogCapture log;
    // The first round reads the plain or empty list prepared above, the second reads the signed
    // list that the first round wrote, so both ways of reading are captured.
    for (int i = 0; i < 2; ++i) {
        CDocumentAction action = newAction(setup.shardId);
        action.setData(QStringLiteral("marker-new-data"));
        CDocumentActionDetail detail(QStringLiteral("FROM"), QStringLiteral("marker-detail-name"));
        detail.setDetailData(QByteArray("marker-detail-data"));
        action.addDetail(detail);
        QVERIFY2(setup.session.addAuditAction(action, true, true), qPrintable(setup.session.lastError()));
    }
    QVERIFY(openList(storedList(setup.shard())).verified);
    // Shows that the session's messages do reach the capture. Without this, an empty capture would
    // pass the checks below.
    QVERIFY(log.contains(QStringLiteral("CSessionBase::addAuditAction: end")));
    // The common prefix of the test values catches the data of the old and the new action and the
    // name and data of the detail. The other entries are the start of the XML, the start of a
    // signed container and two user fields.
    for (const char *secret : {"marker-", "<DocumentActions", "BEGIN CMS", "u0", "User One"})
        QVERIFY2(!log.contains(QLatin1String(secret)), secret);
}

void tst_AuditTrail::brokenListKept_data()
{
    QuvTest::addEngineColumn();
    QTest::addColumn<int>("kind");
    for (const char *engine : {"sqlite", "postgresql"}) {
        // The last column selects how brokenListKept damages the value: 0 changes signed content,
        // 1 changes the compressed bytes, and 2 stores something that is neither form.
        QTest::addRow("%s: signature does not verify", engine) << QString::fromLatin1(engine) << 0;
        QTest::addRow("%s: damaged compressed data", engine) << QString::fromLatin1(engine) << 1;
        QTest::addRow("%s: neither compressed nor plain", engine) << QString::fromLatin1(engine) << 2;
    }
}

// A list that cannot be read must not be replaced by a new one, as this would drop the earlier
// history. The append is refused and the damaged value stays exactly as it was.
void tst_AuditTrail::brokenListKept()
{
    QFETCH(int, kind);
    QUV_AUDIT_SETUP(setup, true);
    QVERIFY(addDocument(setup.shard()));
    CDocumentAction first = newAction(setup.shardId);
    QVERIFY2(setup.session.addAuditAction(first, true, true), qPrintable(setup.session.lastError()));
    const QByteArray good = storedList(setup.shard());
    QByteArray broken;
    if (kind == 0) {
        // Unpacked, changed at the first action's id and packed again, so that the value still
        // uncompresses and the signature is what fails.
        broken = qCompress(TestPki::flipInContainer(qUncompress(good), first.id().toLatin1()));
        QVERIFY(!broken.isEmpty());
    } else if (kind == 1) {
        broken = good;
        // XOR with a value other than zero changes the byte whatever it was before.
        broken[broken.size() / 2] = char(broken.at(broken.size() / 2) ^ 0x55);
    } else {
        broken = QByteArray("\x01\x02\x03 not a list", 16);
    }
    // Written by direct SQL, so the session has no part in the change and meets it at its next
    // read.
    QVERIFY(exec(setup.shard(), QStringLiteral("update quv_documents_objects set audit_actions = ? where id = ?"),
                 {broken, docId}));

    for (bool transaction : {true, false}) {
        // Cleared in each round, so the error checked below comes from this append and not from
        // the one before.
        setup.session.clearLastError();
        CDocumentAction next = newAction(setup.shardId);
        QVERIFY(!setup.session.addAuditAction(next, true, transaction));
        QVERIFY(!setup.session.lastError().isEmpty());
        QCOMPARE(storedList(setup.shard()), broken);
    }
    // A refused append leaves no rows, with or without a transaction of the caller.
    QCOMPARE(rows(setup.shard(), QStringLiteral("quv_audit_log")), 1);
}

// The stored list is kept, no row is added and nothing is announced.
static void expectRefused(CSessionBase &session, QSqlDatabase shard, const QString &shardId, const QString &reason)
{
    // Takes the state before the appends, so callers may have prepared any number of rows. A
    // failed check in here leaves only this helper, though the running test is still marked as
    // failed; the callers therefore call it as their last step.
    const QByteArray before = storedList(shard);
    const int actionRows = rows(shard, QStringLiteral("quv_audit_log"));
    QSignalSpy added(&session, &CSessionBase::addedAuditAction);
    for (bool transaction : {true, false}) {
        session.clearLastError();
        CDocumentAction next = newAction(shardId);
        QVERIFY(!session.addAuditAction(next, true, transaction));
        // The reason shows which check refused the append. Without it, a refusal for some
        // unrelated cause would pass as well.
        QVERIFY2(session.lastError().contains(reason), qPrintable(session.lastError()));
        QCOMPARE(storedList(shard), before);
    }
    QCOMPARE(rows(shard, QStringLiteral("quv_audit_log")), actionRows);
    QCOMPARE(added.count(), 0);
}

void tst_AuditTrail::foreignSignerRefused_data()
{
    QuvTest::addEngineColumn();
    QTest::addColumn<bool>("signedBefore");
    QTest::addColumn<bool>("issued");   // the forger's certificate comes from a CA, or is self-made
    for (const char *engine : {"sqlite", "postgresql"}) {
        const QString e = QString::fromLatin1(engine);
        // With three rows per engine: a self-made certificate is tried on a trail that was signed
        // before and on one that was not, a CA-issued one only on a signed trail.
        QTest::addRow("%s: self-made \"Audit log\" over a signed trail", engine) << e << true << false;
        QTest::addRow("%s: self-made \"Audit log\" on a new trail", engine) << e << false << false;
        QTest::addRow("%s: CA-issued \"Audit log\" over a signed trail", engine) << e << true << true;
    }
}

// The stored list carries a good signature by a certificate of the expected name. It must still be
// refused, so the session has to compare the certificate itself; neither the name nor an issuing
// CA is enough.
void tst_AuditTrail::foreignSignerRefused()
{
    QFETCH(bool, signedBefore);
    QFETCH(bool, issued);
    QUV_AUDIT_SETUP(setup, true);
    QVERIFY(addDocument(setup.shard()));
    if (signedBefore) {
        CDocumentAction genuine = newAction(setup.shardId);
        QVERIFY2(setup.session.addAuditAction(genuine, true, true), qPrintable(setup.session.lastError()));
    }
    // The forger rewrites the history and signs it with a certificate of the same name.
    const Certificate rogue = issued ? identityCertificate(QDateTime::currentDateTimeUtc().addYears(1))
                                     : Certificate::createSelfSignedCertificate(
                                           {qMakePair(QStringLiteral("CN"), QStringLiteral("Audit log"))}, 2048,
                                           QDate::currentDate(), 5);
    QUVSigner forger(plainList(QStringLiteral("forged")));
    // signData returns 0 on success, and renewalKeepsOldListsReadable relies on this too.
    QCOMPARE(forger.signData(rogue, QDateTime()), 0);
    QVERIFY(exec(setup.shard(), QStringLiteral("update quv_documents_objects set audit_actions = ? where id = ?"),
                 {qCompress(forger.getSignedData()), docId}));

    expectRefused(setup.session, setup.shard(), setup.shardId, QStringLiteral("not signed by the audit log certificate"));
}

void tst_AuditTrail::unsignedOverSignedRefused_data()
{
    QuvTest::addEngineColumn();
    // These two columns are independent: start says what state the trail is brought to, written
    // says which unsigned value then replaces the stored list.
    QTest::addColumn<QString>("start");     // how the trail was first signed
    QTest::addColumn<QString>("written");   // the unsigned value written over it
    for (const char *engine : {"sqlite", "postgresql"}) {
        const QString e = QString::fromLatin1(engine);
        QTest::addRow("%s: plain text over an upgraded list", engine) << e << "upgraded" << "plain";
        QTest::addRow("%s: compressed plain over an upgraded list", engine) << e << "upgraded" << "compressed";
        QTest::addRow("%s: emptied column over an upgraded list", engine) << e << "upgraded" << "null";
        QTest::addRow("%s: plain text over a list signed before markers", engine) << e << "unmarked" << "plain";
    }
}

// A plain list is accepted as long as its trail was never signed. Once it was, the same kind of
// value is refused, so the session needs a record of the signing that does not depend on the
// document's column.
void tst_AuditTrail::unsignedOverSignedRefused()
{
    QFETCH(QString, start);
    QFETCH(QString, written);
    QUV_AUDIT_SETUP(setup, true);
    // A list from before signing is taken once and signed.
    QVERIFY(addDocument(setup.shard(), qCompress(plainList(QStringLiteral("old")))));
    CDocumentAction first = newAction(setup.shardId);
    QVERIFY2(setup.session.addAuditAction(first, true, true), qPrintable(setup.session.lastError()));
    QVERIFY(openList(storedList(setup.shard())).verified);
    // That record is a row in the details table. It stands apart from the document row, so
    // overwriting or emptying audit_actions does not remove it. The text serves both the count and
    // the delete statement below.
    const QString marks = QStringLiteral("quv_audit_log_details where detail_id = 'signed audit trail'");
    QCOMPARE(rows(setup.shard(), marks), 1);
    if (start == QLatin1String("unmarked")) {
        // A list signed before the system kept its mark: the next append marks the trail.
        QVERIFY(exec(setup.shard(), QStringLiteral("delete from ") + marks));
        // This append finds a signed list without a mark, extends it and writes the mark again. It
        // runs without the transaction flag, so the mark does not depend on that flag.
        CDocumentAction second = newAction(setup.shardId);
        QVERIFY2(setup.session.addAuditAction(second, true, false), qPrintable(setup.session.lastError()));
        QCOMPARE(rows(setup.shard(), marks), 1);
    }

    const QByteArray plain = plainList(QStringLiteral("rewritten"));
    // Null, compressed and plain are the three unsigned forms. The null is typed as a byte array,
    // as in addDocument.
    const QVariant value = written == QLatin1String("null") ? QVariant(QVariant::ByteArray)
                           : written == QLatin1String("compressed") ? QVariant(qCompress(plain))
                                                                      : QVariant(plain);
    QVERIFY(exec(setup.shard(), QStringLiteral("update quv_documents_objects set audit_actions = ? where id = ?"),
                 {value, docId}));
    expectRefused(setup.session, setup.shard(), setup.shardId, QStringLiteral("not signed although its trail was"));
}

// A certificate renewed between two appends: the list signed by the replaced one is still read
// and extended, and the replaced certificate is kept.
void tst_AuditTrail::renewalKeepsOldListsReadable()
{
    QUV_AUDIT_SETUP(setup, true);
    // The file ends in a line break, but the certificate below is saved with the password alone,
    // so the session has to drop the line break to open the key.
    QVERIFY(SecretFile::create(setup.passwordFile(), "audit secret\n"));
    // Ends a few seconds after the renewal margin, so the next append but one renews it.
    const int margin = 5 * 24 * 3600;
    // Counted in whole seconds, since a certificate's end time has no fractions. If now is 1000,
    // validTo is 433004: an append at 1001 reaches 433001 and keeps the certificate, while one at
    // 1005 reaches 433005 and renews it. The first append below therefore has about four seconds.
    const QDateTime validTo = QDateTime::fromSecsSinceEpoch(QDateTime::currentSecsSinceEpoch() + margin + 4, Qt::UTC);
    const Certificate old = identityCertificate(validTo);
    QByteArray bytes;
    QVERIFY(old.saveToMemory(bytes, certificateFormat, QStringLiteral("audit secret")));
    QVERIFY(setup.session.setGlobalSettingsValue(QStringLiteral("auditlog_cert"), bytes));
    QVERIFY(addDocument(setup.shard()));
    CDocumentAction first = newAction(setup.shardId);
    QVERIFY2(setup.session.addAuditAction(first, true, true), qPrintable(setup.session.lastError()));
    QCOMPARE(openList(storedList(setup.shard())).signerDer, old.certEncoded());

    // Waits until the certificate has entered the margin. About four seconds are needed, and the
    // limit of eight leaves room for a slow machine.
    QTRY_VERIFY_WITH_TIMEOUT(QDateTime::currentDateTimeUtc().addSecs(margin) > validTo, 8000);
    CDocumentAction second = newAction(setup.shardId);
    QVERIFY2(setup.session.addAuditAction(second, true, true), qPrintable(setup.session.lastError()));
    const OpenedList list = openList(storedList(setup.shard()));
    QVERIFY(list.verified);
    QVERIFY(list.signerDer != old.certEncoded());
    QCOMPARE(ids(list.actions), QStringList({first.id(), second.id()}));
    const QByteArray kept = setup.session.getGlobalSettingsValue(QStringLiteral("auditlog_cert_replaced"));
    // The replaced certificate is kept without its private key, so it can be read without a
    // password. It serves to recognise old lists and cannot sign new ones.
    QCOMPARE(Certificate(kept).certEncoded(), old.certEncoded());
    QVERIFY(!kept.contains("PRIVATE KEY"));

    // A list that the replaced certificate signed is read after the renewal as well.
    QUVSigner oldSigner(plainList(QStringLiteral("signed-by-old")));
    // Overwrites the column with a list by the replaced certificate, as a document not touched
    // since the renewal would hold. The earlier two actions are gone from the column, so the next
    // append gives only this list's action and its own.
    QCOMPARE(oldSigner.signData(old, QDateTime()), 0);
    QVERIFY(exec(setup.shard(), QStringLiteral("update quv_documents_objects set audit_actions = ? where id = ?"),
                 {qCompress(oldSigner.getSignedData()), docId}));
    CDocumentAction third = newAction(setup.shardId);
    QVERIFY2(setup.session.addAuditAction(third, true, true), qPrintable(setup.session.lastError()));
    QCOMPARE(ids(openList(storedList(setup.shard())).actions), QStringList({QStringLiteral("signed-by-old"), third.id()}));
}

// The action row and the first detail can be written before the second detail fails, so this shows
// that the whole append is undone, including the list.
void tst_AuditTrail::failedDetailLeavesNoRows()
{
    QUV_AUDIT_SETUP(setup, true);
    QVERIFY(addDocument(setup.shard()));
    CDocumentAction action = newAction(setup.shardId);
    action.addDetail(CDocumentActionDetail(QStringLiteral("a"), QStringLiteral("a")));
    action.addDetail(CDocumentActionDetail(QStringLiteral("b"), QStringLiteral("b")));
    // An id that is already set is kept, and two details with the same id cannot both be stored,
    // which makes the second insert fail.
    action.detailRef(0).setId(QStringLiteral("same"));
    action.detailRef(1).setId(QStringLiteral("same"));
    QSignalSpy added(&setup.session, &CSessionBase::addedAuditAction);
    QVERIFY(!setup.session.addAuditAction(action, true, true));
    QCOMPARE(added.count(), 0);
    QCOMPARE(rows(setup.shard(), QStringLiteral("quv_audit_log")), 0);
    QCOMPARE(rows(setup.shard(), QStringLiteral("quv_audit_log_details")), 0);
    QVERIFY(storedList(setup.shard()).isEmpty());
}

// The stored list holds one action of type -1, which stands for a list that has to be built from
// the tables. That action itself does not appear in the result.
void tst_AuditTrail::markerListRebuiltFromTables()
{
    QUV_AUDIT_SETUP(setup, true);
    // Stored first but with the later time: a2 at 10 seconds has to come before a1 at 20, so the
    // rebuilt list follows the action time and not the order of insertion. The details are added
    // as d2, d1 and expected as d1, d2 for the same reason.
    CDocumentAction a1 = newAction(setup.shardId, QStringLiteral("a1"), t0.addSecs(20));
    a1.addDetail(CDocumentActionDetail(QStringLiteral("d2"), QStringLiteral("second")));
    a1.addDetail(CDocumentActionDetail(QStringLiteral("d1"), QStringLiteral("first")));
    CDocumentAction a2 = newAction(setup.shardId, QStringLiteral("a2"), t0.addSecs(10));
    // With the archive flag off only the table rows are written. No document row exists yet, so
    // the list added below is the first one.
    QVERIFY(setup.session.addAuditAction(a1, false, true));
    QVERIFY(setup.session.addAuditAction(a2, false, true));
    QVERIFY(addDocument(setup.shard(), qCompress(plainList(QStringLiteral("marker"), -1))));

    CDocumentAction a3 = newAction(setup.shardId, QStringLiteral("a3"), t0.addSecs(30));
    QVERIFY2(setup.session.addAuditAction(a3, true, true), qPrintable(setup.session.lastError()));
    const OpenedList list = openList(storedList(setup.shard()));
    QVERIFY(list.verified);
    QCOMPARE(ids(list.actions), QStringList({QStringLiteral("a2"), QStringLiteral("a1"), QStringLiteral("a3")}));
    QCOMPARE(list.actions.at(1).detailsCount(), 2);
    QCOMPARE(list.actions.at(1).detail(0).detailId(), QStringLiteral("d1"));
    QCOMPARE(list.actions.at(1).detail(1).detailId(), QStringLiteral("d2"));
}

void tst_AuditTrail::certificateRenewal_data()
{
    QuvTest::addEngineColumn();
    QTest::addColumn<int>("daysLeft");
    QTest::addColumn<bool>("renewed");
    for (const char *engine : {"sqlite", "postgresql"}) {
        // The two values lie on either side of the five-day margin: 3 days left is inside it and
        // renews, 10 days left is outside it and keeps the certificate.
        QTest::addRow("%s: ends in 3 days", engine) << QString::fromLatin1(engine) << 3 << true;
        QTest::addRow("%s: ends in 10 days", engine) << QString::fromLatin1(engine) << 10 << false;
    }
}

void tst_AuditTrail::certificateRenewal()
{
    QFETCH(int, daysLeft);
    QFETCH(bool, renewed);
    QUV_AUDIT_SETUP(setup, false);
    QVERIFY(SecretFile::create(setup.passwordFile(), "audit secret\n"));
    const Certificate old = identityCertificate(QDateTime::currentDateTimeUtc().addDays(daysLeft));
    QByteArray bytes;
    QVERIFY(old.saveToMemory(bytes, certificateFormat, QStringLiteral("audit secret")));
    QVERIFY(setup.session.setGlobalSettingsValue(QStringLiteral("auditlog_cert"), bytes));

    const Certificate cert = setup.session.auditLogCertificate();
    QVERIFY(cert.hasPrivateKey());
    const QByteArray after = setup.session.getGlobalSettingsValue(QStringLiteral("auditlog_cert"));
    if (renewed) {
        QVERIFY(cert != old);
        QVERIFY(cert.validTo() > QDateTime::currentDateTimeUtc().addYears(4));
        QVERIFY(cert.subjectName().contains(QStringLiteral("Audit log")));
        // The renewed key opens with the password already in the file, so renewal neither replaces
        // that file nor needs a new one.
        QCOMPARE(Certificate::loadFromMemory(after, certificateFormat, QStringLiteral("audit secret")), cert);
    } else {
        QCOMPARE(cert, old);
        // Byte for byte the same, so a certificate that is kept is not even written again.
        QCOMPARE(after, bytes);
    }
}

void tst_AuditTrail::certificateNotLoadable_data()
{
    QuvTest::addEngineColumn();
    QTest::addColumn<int>("kind");
    for (const char *engine : {"sqlite", "postgresql"}) {
        // The last column selects the obstacle that certificateNotLoadable sets up. Each one alone
        // has to be enough to stop signing.
        QTest::addRow("%s: other password", engine) << QString::fromLatin1(engine) << 0;
        QTest::addRow("%s: no password file", engine) << QString::fromLatin1(engine) << 1;
        QTest::addRow("%s: damaged value", engine) << QString::fromLatin1(engine) << 2;
        QTest::addRow("%s: password file open to others", engine) << QString::fromLatin1(engine) << 3;
    }
}

// A stored certificate that cannot be opened stops signing; it is not replaced by a new one.
void tst_AuditTrail::certificateNotLoadable()
{
    QFETCH(int, kind);
    QUV_AUDIT_SETUP(setup, true);
    const Certificate old = identityCertificate(QDateTime::currentDateTimeUtc().addYears(1));
    QByteArray bytes;
    QVERIFY(old.saveToMemory(bytes, certificateFormat, QStringLiteral("first secret")));
    // Puts four extra characters at the start of the encoded certificate. The header line stays
    // intact, so the value still looks like a certificate but cannot be read as one.
    if (kind == 2)
        bytes.replace("-----BEGIN CERTIFICATE-----\n", "-----BEGIN CERTIFICATE-----\nAAAA");
    QVERIFY(setup.session.setGlobalSettingsValue(QStringLiteral("auditlog_cert"), bytes));
    if (kind != 1)
        QVERIFY(SecretFile::create(setup.passwordFile(), kind == 0 ? "other secret" : "first secret"));
    // The file holds the matching password here, so its mode is the only thing wrong with it: the
    // group and others may read it.
    if (kind == 3)
        QCOMPARE(::chmod(QFile::encodeName(setup.passwordFile()).constData(), 0644), 0);

    QVERIFY(setup.session.auditLogCertificate().isNull());
    QVERIFY(!setup.session.lastError().isEmpty());
    QCOMPARE(setup.session.getGlobalSettingsValue(QStringLiteral("auditlog_cert")), bytes);
    // No file may be made while a certificate is stored, since a newly made password could not
    // open the stored key.
    if (kind == 1)
        QVERIFY(!QFile::exists(setup.passwordFile()));

    QVERIFY(addDocument(setup.shard()));
    CDocumentAction action = newAction(setup.shardId);
    QTest::ignoreMessage(QtWarningMsg, "CSessionBase::addAuditAction: failed to get audit log certificate");
    // The certificate is needed before anything is written, so neither an action row nor a list
    // remains.
    QVERIFY(!setup.session.addAuditAction(action, true, true));
    QVERIFY(storedList(setup.shard()).isEmpty());
    QCOMPARE(rows(setup.shard(), QStringLiteral("quv_audit_log")), 0);
}

// Starts with neither a certificate nor a password file; the first request for the certificate has
// to make both.
void tst_AuditTrail::firstCertificateMakesPasswordFile()
{
    QUV_AUDIT_SETUP(setup, false);
    QVERIFY(!QFile::exists(setup.passwordFile()));
    const Certificate cert = setup.session.auditLogCertificate();
    QVERIFY(cert.hasPrivateKey());
    QVERIFY(cert.validTo() > QDateTime::currentDateTimeUtc().addYears(4));

    struct stat st;
    QCOMPARE(::stat(QFile::encodeName(setup.passwordFile()).constData(), &st), 0);
    // The mask drops the file type but keeps all mode bits, the special ones included, so the
    // comparison allows reading and writing by the owner and nothing else.
    QCOMPARE(int(st.st_mode & 07777), 0600);
    const QByteArray password = readPassword(setup.passwordFile());
    QCOMPARE(password.size(), 64);
    const QByteArray stored = setup.session.getGlobalSettingsValue(QStringLiteral("auditlog_cert"));
    // The database holds the key only in encrypted form, and the password that opens it is not
    // kept beside it.
    QVERIFY(!stored.contains(password));
    QVERIFY(stored.contains("ENCRYPTED PRIVATE KEY"));
    QCOMPARE(Certificate::loadFromMemory(stored, certificateFormat, QString::fromUtf8(password)), cert);
    // The next call takes the stored one.
    QCOMPARE(setup.session.auditLogCertificate(), cert);
}

// A settings table from before it had the owner column refuses the new certificate: nothing is
// signed with a key that no later call can find, until the table is brought up to date.
void tst_AuditTrail::certificateNotStored()
{
    QUV_AUDIT_SETUP(setup, true);
    const DatabaseTable current = QUVServices::table(QStringLiteral("quv_global_settings"));
    const DatabaseTable older = SessionTest::olderGlobalSettingsTable();
    QSqlDatabase main = setup.session.database();
    QVERIFY(exec(main, QStringLiteral("drop table quv_global_settings")));
    QVERIFY(setup.session.driver()->updateTable(main, older));
    QVERIFY(addDocument(setup.shard()));

    // Asks twice to show that the refused certificate is not kept in memory: a second call that
    // returned it would sign with a key that no other session could load.
    for (int call = 0; call < 2; ++call) {
        setup.session.clearLastError();
        QVERIFY(setup.session.auditLogCertificate().isNull());
        QVERIFY2(setup.session.lastError().contains(QStringLiteral("could not be stored")),
                 qPrintable(setup.session.lastError()));
        QCOMPARE(rows(main, QStringLiteral("quv_global_settings")), 0);
    }
    CDocumentAction refused = newAction(setup.shardId);
    QTest::ignoreMessage(QtWarningMsg, "CSessionBase::addAuditAction: failed to get audit log certificate");
    QVERIFY(!setup.session.addAuditAction(refused, true, true));
    QVERIFY(storedList(setup.shard()).isEmpty());

    // Updated through the same session, which then succeeds without a new connection, so the
    // earlier failures leave no lasting state in it.
    QVERIFY2(setup.session.updateDatabaseTable(current), qPrintable(setup.session.lastError()));
    const Certificate first = setup.session.auditLogCertificate();
    QVERIFY2(first.hasPrivateKey(), qPrintable(setup.session.lastError()));
    const QByteArray stored = setup.session.getGlobalSettingsValue(QStringLiteral("auditlog_cert"));
    QCOMPARE(setup.session.auditLogCertificate(), first);
    // The later call must return the stored certificate and leave the setting alone. A new
    // certificate on each call would change the value.
    QCOMPARE(setup.session.getGlobalSettingsValue(QStringLiteral("auditlog_cert")), stored);
    CDocumentAction action = newAction(setup.shardId);
    QVERIFY2(setup.session.addAuditAction(action, true, true), qPrintable(setup.session.lastError()));
    const OpenedList list = openList(storedList(setup.shard()));
    QVERIFY(list.verified);
    QCOMPARE(list.signerDer, first.certEncoded());
}

// A password file that cannot be made is reported with the reason, and no certificate is stored.
void tst_AuditTrail::passwordFileNotMadeIsReported()
{
    QUV_AUDIT_SETUP(setup, false);
    // The parent folders do not exist, so the file cannot be created there.
    const QString path = setup.dir.filePath(QStringLiteral("no/such/folder/audit.pwd"));
    // Replaces the path that prepare has set. It stays in force until the next Setup is prepared.
    CSessionBase::setAuditKeyPasswordFile(path);
    QVERIFY(setup.session.auditLogCertificate().isNull());
    QVERIFY2(setup.session.lastError().contains(QStringLiteral("cannot create")), qPrintable(setup.session.lastError()));
    QVERIFY(!QFile::exists(path));
    QVERIFY(setup.session.getGlobalSettingsValue(QStringLiteral("auditlog_cert")).isEmpty());
}

// Two sessions append to one document at the same time; each append reads the list under the
// row's lock, so the last write holds every action.
void tst_AuditTrail::concurrentWritersLoseNothing()
{
    QUV_AUDIT_SETUP(setup, true);
    QVERIFY(addDocument(setup.shard()));
    // Made before the threads start, so both writers find the same stored certificate and do not
    // each make one.
    QVERIFY(!setup.session.auditLogCertificate().isNull());
    const int perWriter = 8;
    QStringList failures[2];
    QStringList written[2];
    QList<QThread *> threads;
    for (int w = 0; w < 2; ++w) {
        // The index is captured by value because the loop changes it; everything else is shared by
        // reference. Each writer touches only its own entry of failures and written, so no lock is
        // needed, and the entries are read after the threads were waited for.
        threads << QThread::create([&, w]() {
            // Each thread opens its own session, because a Qt database connection may be used only
            // in the thread that created it.
            CSessionBase session;
            if (!openMain(session, setup.main.url())) {
                failures[w] << session.lastError();
                return;
            }
            session.initShardConnections();
            for (int i = 0; i < perWriter; ++i) {
                CDocumentAction action = newAction(setup.shardId);
                // Results are collected and not checked here: a QVERIFY would only return from the
                // thread's function. The main thread checks them once both are done.
                if (session.addAuditAction(action, true, true))
                    written[w] << action.id();
                else
                    failures[w] << session.lastError();
            }
        });
    }
    for (QThread *t : threads)
        t->start();
    for (QThread *t : threads) {
        QVERIFY(t->wait(120000));
        delete t;
    }
    QVERIFY2(failures[0].isEmpty() && failures[1].isEmpty(), qPrintable((failures[0] + failures[1]).join("; ")));
    const OpenedList list = openList(storedList(setup.shard()));
    QVERIFY(list.verified);
    QSet<QString> expected;
    for (const QStringList &w : written)
        expected.unite(QSet<QString>(w.cbegin(), w.cend()));
    const QStringList got = ids(list.actions);
    // Both checks are needed: 16 entries rule out an action that was added twice, and the equal
    // sets rule out a missing one.
    QCOMPARE(got.size(), 2 * perWriter);
    QCOMPARE(QSet<QString>(got.cbegin(), got.cend()), expected);
}

namespace {

// Actions a0000 .. with one detail each (two for every tenth), written straight into the shard.
bool insertActions(QSqlDatabase db, int count, const QString &detailsTable = QStringLiteral("quv_audit_log_details"))
{
    // All inserts go in one transaction, which keeps thousands of them fast. Any failure returns
    // before the commit.
    if (!db.transaction())
        return false;
    QSqlQuery a(db);
    QSqlQuery d(db);
    if (!a.prepare(QStringLiteral("insert into quv_audit_log (id, docid, action_time, type, userid) values (?, ?, ?, ?, ?)"))
        || !d.prepare(QStringLiteral("insert into %1 (id, action_id, detail_id, detail_name) values (?, ?, ?, ?)")
                          .arg(detailsTable)))
        return false;
    for (int i = 0; i < count; ++i) {
        // Padded to four digits, so 7 becomes a0007 and the order of the texts equals the order of
        // the numbers for up to 10000 actions.
        const QString id = QStringLiteral("a%1").arg(i, 4, 10, QLatin1Char('0'));
        a.addBindValue(id);
        a.addBindValue(docId);
        // One second apart, so sorting by time gives exactly the order of the index.
        a.addBindValue(t0.addSecs(i));
        a.addBindValue(20);
        a.addBindValue(QStringLiteral("u"));
        if (!a.exec())
            return false;
        // Counts down on purpose: action a0010 gets field1 before field0. The tests expect field0
        // first, so the order has to come from the read and not from the insertion.
        for (int k = (i % 10 == 0 ? 1 : 0); k >= 0; --k) {
            d.addBindValue(id + QStringLiteral("-d%1").arg(k));
            d.addBindValue(id);
            d.addBindValue(QStringLiteral("field%1").arg(k));
            d.addBindValue(QStringLiteral("name of %1").arg(id));
            if (!d.exec())
                return false;
        }
    }
    return db.commit();
}

// Kept outside any object because a Qt message handler is a plain function that cannot carry state
// of its own.
QStringList s_detailQueries;
QtMessageHandler s_previousHandler = nullptr;

void countDetailQueries(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    // Matches the start of the message that getAuditActions logs for each detail query. If that
    // text changes, the count in detailsReadInBatches changes too, although the queries do not.
    if (text.startsWith(QLatin1String("CSessionBase::getAuditActions: select detail where")))
        s_detailQueries << text;
    s_previousHandler(type, context, text);
}

} // namespace

// The number of detail queries cannot be seen in the result, so it is counted from the session's
// log messages while the read runs.
void tst_AuditTrail::detailsReadInBatches()
{
    QUV_AUDIT_SETUP(setup, true);
    // Enough for two full batches and a part of a third: 1000, 1000 and 500 ids make the three
    // queries expected below.
    QVERIFY(insertActions(setup.shard(), 2500));
    CDocumentAction filter;
    filter.setDocId(docId);
    filter.setShardId(setup.shardId);
    CDocumentActions actions;
    s_detailQueries.clear();
    s_previousHandler = qInstallMessageHandler(countDetailQueries);
    const bool ok = setup.session.getAuditActions(filter, QStringList{QStringLiteral("docid")}, actions);
    // The handler is put back before the first check, since a failing check returns at once and
    // would leave it installed for the following tests.
    qInstallMessageHandler(s_previousHandler);
    QVERIFY2(ok, qPrintable(setup.session.lastError()));
    QCOMPARE(s_detailQueries.size(), 3);
    QCOMPARE(actions.size(), 2500);
    for (int i = 0; i < actions.size(); ++i) {
        const CDocumentAction &a = actions.at(i);
        QCOMPARE(a.id(), QStringLiteral("a%1").arg(i, 4, 10, QLatin1Char('0')));
        QCOMPARE(a.shardId(), setup.shardId);
        QCOMPARE(a.detailsCount(), i % 10 == 0 ? 2 : 1);
        QCOMPARE(a.detail(0).detailId(), QStringLiteral("field0"));
        // The shard id comes from the read itself; insertActions stores none with the rows.
        QCOMPARE(a.detail(0).shardId(), setup.shardId);
        if (i % 10 == 0)
            QCOMPARE(a.detail(1).detailId(), QStringLiteral("field1"));
    }
    // The values are bound; the logged condition shows no id.
    QVERIFY(!s_detailQueries.first().contains(QStringLiteral("a0000")));
}

// The details table is a view whose rows of the first action fail to read, so the first of two
// detail queries fails and the second succeeds: the read still reports the failure.
void tst_AuditTrail::failedEarlierBatchIsReported()
{
    QUV_AUDIT_SETUP(setup, true);
    QSqlDatabase db = setup.shard();
    DatabaseDriver *driver = DatabaseDriverFactory::driverByName(db.driverName());
    QVERIFY(exec(db, QStringLiteral("drop table quv_audit_log_details")));
    // The real rows live in a table of another name, so that a view can take the name the session
    // reads from.
    QVERIFY(driver->updateTable(db, QuvTest::auditDetailsTable(QStringLiteral("detail_rows"))));
    // Both expressions fail while a row is read and not when the view is created. Each engine gets
    // a conversion that its own SQL refuses for this text.
    const QString failing = setup.main.engine() == QLatin1String("postgresql")
        ? QStringLiteral("cast(detail_name as integer)::text")   // "name of a0000" is no number
        : QStringLiteral("json(detail_name)");                    // nor JSON text
    // The case limits the failure to the details of a0000, so a query that does not include this
    // action reads normally.
    QVERIFY(exec(db, QStringLiteral("create view quv_audit_log_details as select id, action_id, detail_id,"
                                    " case when action_id = 'a0000' then %1 else detail_name end as detail_name,"
                                    " detail_data, is_context from detail_rows")
                         .arg(failing)));
    // One action more than fits in a batch of 1000: a0000 is in the first query and a1000 alone in
    // the second. The rows go into the table, as the view is only there to be read.
    QVERIFY(insertActions(db, 1001, QStringLiteral("detail_rows")));

    CDocumentAction filter;
    filter.setDocId(docId);
    filter.setShardId(setup.shardId);
    CDocumentActions actions;
    QTest::ignoreMessage(QtWarningMsg, "CSessionBase::getAuditActions: select failed!");
    QVERIFY(!setup.session.getAuditActions(filter, QStringList{QStringLiteral("docid")}, actions));
    QVERIFY(!setup.session.lastError().isEmpty());
    // The actions are still handed over although the call returns false, so a caller must look at
    // the result and not at the list to notice the failure.
    QCOMPARE(actions.size(), 1001);
    QCOMPARE(actions.at(0).detailsCount(), 0);
    // 1000 is a multiple of ten, so this action has two details. Finding both shows that the
    // second query ran after the first had failed, and that its success did not hide that failure.
    QCOMPARE(actions.at(1000).detailsCount(), 2);
}

// Runs with a core application, so no display is needed. The moc output is included after it
// because the class with Q_OBJECT is defined in a source file and not in a header.
QTEST_GUILESS_MAIN(tst_AuditTrail)
#include "tst_audittrail.moc"
