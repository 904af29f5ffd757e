// The signed per-document audit trail of the session: action and detail rows, the signed and
// compressed action list of each document, and the certificate that signs those lists.

#include "csessionbase.h"

#include "ntptime.h"
#include "quvsigner.h"
#include "secretfile.h"
#include "shardsessions.h"

#include <QCryptographicHash>
#include <QDebug>
#include <QHash>
#include <QMutex>
#include <QMutexLocker>
#include <QRandomGenerator>

namespace {

const QString certificateKey = QStringLiteral("auditlog_cert");
// Public parts of the certificates that renewal replaced, oldest first, as PEM: the lists they
// signed stay readable.
const QString replacedCertificatesKey = QStringLiteral("auditlog_cert_replaced");
const QString signedTrailDetail = QStringLiteral("signed audit trail");
const QString addActionFunction = QStringLiteral("addAuditAction");
// A PEM certificate with its private key, the key enciphered with the password.
const int certificateFormat = Certificate::FormatPem | Certificate::ContentPrivateKey;
const int renewalDays = 5;
const int certificateYears = 5;
const int detailNameLength = 4000;
const int detailBatchSize = 1000;

const char *boolText(bool b)
{
    return b ? "true" : "false";
}

struct PasswordFileSetting
{
    QMutex mutex;
    QString path;
};

PasswordFileSetting &passwordFileSetting()
{
    static PasswordFileSetting setting;
    return setting;
}

QString configuredPasswordFile()
{
    PasswordFileSetting &setting = passwordFileSetting();
    QMutexLocker lock(&setting.mutex);
    if (!setting.path.isEmpty())
        return setting.path;
    const QString env = qEnvironmentVariable("QUV_AUDIT_KEY_PASSWORD_FILE");
    return env.isEmpty() ? QStringLiteral("/etc/quvzarn/auditlog.pwd") : env;
}

// The password that protects the signing key. With mayCreate (no certificate stored yet) a
// missing file is made with a fresh random password; otherwise a missing file means that the
// stored key cannot be opened.
bool auditKeyPassword(bool mayCreate, QString *password, QString *error)
{
    const QString path = configuredPasswordFile();
    QByteArray content;
    SecretFile::Status status = SecretFile::read(path, &content, error);
    if (status == SecretFile::Missing && mayCreate) {
        QByteArray fresh(32, Qt::Uninitialized);
        QRandomGenerator::system()->fillRange(reinterpret_cast<quint32 *>(fresh.data()), fresh.size() / 4);
        fresh = fresh.toHex();
        QString createError;
        if (SecretFile::create(path, fresh + '\n', &createError)) {
            qDebug().noquote() << "CSessionBase::auditLogCertificate(): made the audit key password file" << path;
            content = fresh;
            status = SecretFile::Ok;
        } else {
            // Another process may have made it in the meantime; if not, why it could not be made.
            status = SecretFile::read(path, &content, error);
            if (status == SecretFile::Missing) {
                if (error)
                    *error = createError;
                return false;
            }
        }
    }
    if (status == SecretFile::Missing) {
        if (error)
            *error = QStringLiteral("the audit key password file %1 is missing").arg(path);
        return false;
    }
    if (status != SecretFile::Ok)
        return false;
    *password = QString::fromUtf8(content.trimmed());
    if (password->isEmpty()) {
        if (error)
            *error = QStringLiteral("the audit key password file %1 holds no password").arg(path);
        return false;
    }
    return true;
}

// The first length characters, one less where the cut would split a surrogate pair.
QString cutText(const QString &text, int length)
{
    if (text.size() <= length)
        return text;
    int keep = length;
    if (text.at(keep - 1).isHighSurrogate() && text.at(keep).isLowSurrogate())
        --keep;
    return text.left(keep);
}

QList<QByteArray> certificateBlocks(const QByteArray &text)
{
    static const QByteArray end = QByteArrayLiteral("-----END CERTIFICATE-----");
    QList<QByteArray> blocks;
    int from = 0;
    for (int at = text.indexOf(end, from); at >= 0; at = text.indexOf(end, from)) {
        blocks.append(text.mid(from, at + end.size() - from).trimmed());
        from = at + end.size();
    }
    return blocks;
}

// Called before a renewal replaces the stored certificate: the kept list with `replaced` added
// (unchanged when it is there already), null when the certificate cannot be written out.
QByteArray withReplacedCertificate(const QByteArray &kept, const Certificate &replaced)
{
    QByteArray pem;
    if (!replaced.saveToMemory(pem, Certificate::FormatPem | Certificate::ContentCertificate)) {
        qWarning("CSessionBase::auditLogCertificate(): the replaced certificate cannot be written out");
        return QByteArray();
    }
    if (certificateBlocks(kept).contains(pem.trimmed()))
        return kept;
    return kept + pem;
}

// The mark that a document's trail has been signed: a row of quv_audit_log_details that belongs
// to no action. Its id and action id are the hex MD5 of "signed audit trail", a line feed and
// the document id (no action id is such a digest of a fixed text), so it is found by its key
// and never read as a detail of an action.
QString signedTrailMarkId(const QString &docId)
{
    return QString::fromLatin1(
        QCryptographicHash::hash(QByteArrayLiteral("signed audit trail\n") + docId.toUtf8(), QCryptographicHash::Md5)
            .toHex());
}

} // namespace

void CSessionBase::setAuditKeyPasswordFile(const QString &path)
{
    PasswordFileSetting &setting = passwordFileSetting();
    QMutexLocker lock(&setting.mutex);
    setting.path = path;
}

QString CSessionBase::auditKeyPasswordFile()
{
    return configuredPasswordFile();
}

Certificate CSessionBase::auditLogCertificate()
{
    static const QString Function = QStringLiteral("auditLogCertificate");
    // A failed read must not pass for a missing certificate: that would replace a good one.
    const QString previousError = m_qsLastError;
    m_qsLastError.clear();
    QByteArray stored;
    const bool found = readGlobalSetting(certificateKey, stored);
    if (!found && !m_qsLastError.isEmpty()) {
        qWarning() << "CSessionBase::auditLogCertificate(): cannot read the stored certificate";
        return Certificate();
    }
    m_qsLastError = previousError;

    const bool haveStored = !stored.isEmpty();
    QString password;
    QString error;
    if (!auditKeyPassword(!haveStored, &password, &error)) {
        qWarning().noquote() << "CSessionBase::auditLogCertificate(): no audit key password:" << error;
        setLastError(error, Function);
        return Certificate();
    }
    if (haveStored) {
        bool renew = false;
        const Certificate cert = storedAuditCertificate(stored, password, &renew);
        if (!renew)
            return cert;
    }
    return newAuditCertificate(password);
}

Certificate CSessionBase::storedAuditCertificate(const QByteArray &stored, const QString &password, bool *renew)
{
    static const QString Function = QStringLiteral("auditLogCertificate");
    *renew = false;
    const Certificate cert = Certificate::loadFromMemory(stored, certificateFormat, password);
    if (cert.isNull() || !cert.hasPrivateKey()) {
        // Kept as it is: a wrong password file or a damaged value is for someone to mend,
        // and a new certificate in its place would hide that.
        qWarning() << "CSessionBase::auditLogCertificate(): the stored certificate cannot be loaded, it is kept"
                      " and nothing is signed";
        setLastError(QStringLiteral("the stored audit log certificate cannot be loaded with the audit key password"),
                     Function);
        return Certificate();
    }
    if (cert.validTo() >= QDateTime::currentDateTimeUtc().addDays(renewalDays))
        return cert;
    qDebug() << "CSessionBase::auditLogCertificate(): the certificate ends on" << cert.validTo() << ", renewing";
    // The session's own reader and writer: a renewal that a script's append set off must
    // still keep the old certificate, whose key prefix scripts may not touch.
    QByteArray kept;
    readGlobalSetting(replacedCertificatesKey, kept);
    const QByteArray updated = withReplacedCertificate(kept, cert);
    if (!updated.isNull() && updated != kept && !writeGlobalSetting(replacedCertificatesKey, updated, false))
        qWarning("CSessionBase::auditLogCertificate(): the replaced certificate could not be kept");
    *renew = true;
    return Certificate();
}

Certificate CSessionBase::newAuditCertificate(const QString &password)
{
    static const QString Function = QStringLiteral("auditLogCertificate");
    qDebug("CSession::auditLogCertificate(): generate");
    const Certificate cert = Certificate::createSelfSignedCertificate(
        {qMakePair(QStringLiteral("CN"), QStringLiteral("Audit log"))}, 2048, QDate::currentDate(), certificateYears);
    if (cert.isNull()) {
        qWarning() << "CSessionBase::auditLogCertificate(): cannot make a certificate";
        setLastError(QStringLiteral("cannot make the audit log certificate"), Function);
        return cert;
    }
    // A certificate that is not stored must sign nothing: no later reader could check its
    // signatures, and the next call would make yet another key.
    QByteArray bytes;
    if (!cert.saveToMemory(bytes, certificateFormat, password)) {
        qWarning() << "CSessionBase::auditLogCertificate(): the new certificate cannot be serialised";
        setLastError(QStringLiteral("the new audit log certificate cannot be serialised"), Function);
        return Certificate();
    }
    if (!writeGlobalSetting(certificateKey, bytes, false)) {
        const QString reason = m_qsLastError;
        qWarning() << "CSessionBase::auditLogCertificate(): the new certificate could not be stored";
        setLastError(QStringLiteral("the new audit log certificate could not be stored: %1").arg(reason), Function);
        return Certificate();
    }
    // Another session may have stored its own new certificate at the same moment; what the
    // settings hold now is the one every later call returns, so that is the one to sign with.
    QByteArray now;
    if (!readGlobalSetting(certificateKey, now)) {
        qWarning() << "CSessionBase::auditLogCertificate(): the stored certificate cannot be read back";
        setLastError(QStringLiteral("the new audit log certificate cannot be read back"), Function);
        return Certificate();
    }
    if (now == bytes)
        return cert;
    const Certificate theirs = Certificate::loadFromMemory(now, certificateFormat, password);
    if (theirs.isNull() || !theirs.hasPrivateKey()) {
        setLastError(QStringLiteral("the stored audit log certificate cannot be loaded with the audit key password"),
                     Function);
        return Certificate();
    }
    return theirs;
}

bool CSessionBase::addAuditAction(CDocumentAction &action, bool bGenerateArchiveXml, bool bTransaction)
{
    return addAuditAction(action, bGenerateArchiveXml, nullptr, bTransaction);
}

// What one append knows of the document's stored list while the list is read, checked, extended
// and written back.
struct CSessionBase::AuditTrailList
{
    ShardSessions *shards = nullptr;
    QString shardId;
    QString docId;
    QString markId;
    QByteArray value; // the stored list, unpacked
    bool signedBefore = false;
    Certificate cert;
    CDocumentActions actions;
};

bool CSessionBase::addAuditAction(CDocumentAction &action, bool bGenerateArchiveXml, QByteArray *p_pAuditActions,
                                  bool bTransaction)
{
    qDebug().nospace() << "CSessionBase::addAuditAction: begin, xml=" << boolText(bGenerateArchiveXml)
                       << " trans=" << boolText(bTransaction);
    if (action.actionTime().isNull())
        action.setActionTime(NtpTime::currentLocalTime());
    const QString shardId = action.shardId();
    if (shardId.isEmpty()) {
        qWarning("CSessionBase::addAuditAction: action shard id is empty");
        return false;
    }
    ShardSessions *shards = m_pShardSessions;
    if (!shards) {
        qWarning("CSessionBase::addAuditAction: the session has no shard sessions");
        setLastError(QStringLiteral("the session has no shard sessions"), addActionFunction);
        return false;
    }
    // Every statement of one append runs on the shard's connection, the one that holds the
    // transaction, so that a rollback takes the rows with it. An append that writes the list
    // runs in a transaction even when the caller asked for none: the list is read and written
    // back under the document row's lock, and a refused list leaves no rows behind.
    const bool inTransaction = bTransaction || bGenerateArchiveXml;
    if (inTransaction && !shards->beginTransaction(shardId)) {
        qWarning("CSessionBase::addAuditAction: begin transaction failed!!");
        return false;
    }
    const auto fail = [&]() {
        if (inTransaction)
            shards->rollbackTransaction(shardId);
        return false;
    };

    if (!addAuditRows(action, shards, shardId))
        return fail();
    if (bGenerateArchiveXml && !updateAuditActionList(action, shards, shardId, bTransaction, p_pAuditActions))
        return fail();

    bool result = true;
    if (inTransaction && !shards->commitTransaction(shardId))
        result = false;
    if (result)
        emit addedAuditAction(action);
    qDebug() << "CSessionBase::addAuditAction: end" << boolText(result);
    return result;
}

bool CSessionBase::addAuditRows(CDocumentAction &action, ShardSessions *shards, const QString &shardId)
{
    if (action.id().isEmpty())
        action.setId(CDocumentAction::generateId(0));
    qDebug() << "CSessionBase::addAuditAction: id=" << action.id();
    if (!shards->addEntry(&action, shardId, true))
        return false;

    qDebug() << "CSessionBase::addAuditAction: detailsCount=" << action.detailsCount();
    for (int i = 0; i < action.detailsCount(); ++i) {
        CDocumentActionDetail &detail = action.detailRef(i);
        if (detail.id().isEmpty())
            detail.setId(CDocumentAction::generateDetailId(detail, QString::number(i)));
        detail.setActionId(action.id());
        detail.setShardId(shardId);
        detail.setDetailName(cutText(detail.detailName(), detailNameLength));
        if (!shards->addEntry(&detail, shardId, true))
            return false;
    }
    return true;
}

bool CSessionBase::updateAuditActionList(const CDocumentAction &action, ShardSessions *shards, const QString &shardId,
                                         bool bTransaction, QByteArray *p_pAuditActions)
{
    AuditTrailList list;
    list.shards = shards;
    list.shardId = shardId;
    list.docId = action.docId();
    list.markId = signedTrailMarkId(list.docId);
    bool found = false;
    if (!readAuditActionList(&list, &found))
        return false;
    // An action of a document that has no row leaves no list to keep.
    if (!found)
        return true;
    return verifyAuditActionList(&list) && mergeAuditActions(action, &list)
           && writeAuditActionList(&list, bTransaction, p_pAuditActions);
}

bool CSessionBase::readAuditActionList(AuditTrailList *list, bool *found)
{
    int affected = 0;
    // A write to the row first: it takes the row lock (the write lock on SQLite) before
    // the list is read, so a second writer waits and then reads this one's list.
    const int locked = list->shards->executeUpdateOrDelete(
        QStringLiteral("update quv_documents_objects set audit_actions = audit_actions where id = ?"),
        QVariantList{list->docId}, affected, list->shardId);
    QList<QVariantList> rows;
    // The trail's mark comes with the list, so the check costs no statement of its own.
    if (locked == 1
        || !list->shards->executeQuery(QStringLiteral("select audit_actions, (select m.id from quv_audit_log_details m"
                                                      " where m.id = ?) from quv_documents_objects where id = ?"),
                                       QVariantList{list->markId, list->docId}, rows, SqlThread::NoQueryFlags,
                                       list->shardId)) {
        qWarning("CSessionBase::addAuditAction: failed to select audit action xml");
        return false;
    }
    *found = !rows.isEmpty();
    if (!*found)
        return true;

    const QByteArray stored = rows.first().value(0).toByteArray();
    qDebug() << "CSessionBase::addAuditAction: qbaActions.size=" << stored.size();
    if (!PrpObjectByteArraySigned::unpackStored(stored, &list->value)) {
        qWarning().noquote() << "CSessionBase::addAuditAction: the stored audit action list of document"
                             << list->docId << "is damaged; it is kept as it is";
        setLastError(QStringLiteral("the stored audit action list of document %1 is damaged").arg(list->docId),
                     addActionFunction);
        return false;
    }
    qDebug() << "CSessionBase::addAuditAction: qbaActionsU.size=" << list->value.size();
    list->signedBefore = !rows.first().value(1).toString().isEmpty();
    // A plain list over a trail once signed would be signed as genuine by this write.
    if (list->signedBefore && !PrpObjectByteArraySigned::isSignedValue(list->value)) {
        qWarning().noquote() << "CSessionBase::addAuditAction: the stored audit action list of document"
                             << list->docId << "is not signed although its trail was; it is kept as it is";
        setLastError(QStringLiteral("the stored audit action list of document %1 is not signed although its"
                                    " trail was signed before").arg(list->docId),
                     addActionFunction);
        return false;
    }
    return true;
}

bool CSessionBase::verifyAuditActionList(AuditTrailList *list)
{
    list->cert = auditLogCertificate();
    if (list->cert.isNull()) {
        qWarning("CSessionBase::addAuditAction: failed to get audit log certificate");
        return false;
    }
    // Lists are nearly always signed by the current certificate; the replaced ones are
    // read only for a list that it did not sign.
    CDocumentActions &actions = list->actions;
    if (!list->signedBefore)
        actions.setFlag(PrpBase::AcceptUnsigned);
    actions.setTrustedSigners({list->cert.certEncoded()});
    PrpObjectByteArraySigned::SetResult taken = actions.setVal(list->value);
    if (taken == PrpObjectByteArraySigned::SetForeignSigner) {
        QByteArray replaced;
        const QString previousError = m_qsLastError;
        m_qsLastError.clear();
        if (!readGlobalSetting(replacedCertificatesKey, replaced) && !m_qsLastError.isEmpty()) {
            qWarning("CSessionBase::addAuditAction: cannot read the replaced audit log certificates");
            return false;
        }
        m_qsLastError = previousError;
        const QList<QByteArray> kept = certificateBlocks(replaced);
        if (!kept.isEmpty()) {
            actions.setTrustedSigners(QList<QByteArray>{list->cert.certEncoded()} + kept);
            taken = actions.setVal(list->value);
        }
    }
    if (taken == PrpObjectByteArraySigned::SetForeignSigner) {
        qWarning().noquote() << "CSessionBase::addAuditAction: the stored audit action list of document"
                             << list->docId << "is signed by a certificate that is not the audit log certificate;"
                             << "it is kept as it is";
        setLastError(QStringLiteral("the stored audit action list of document %1 is not signed by the audit log"
                                    " certificate").arg(list->docId),
                     addActionFunction);
        return false;
    }
    if (taken != PrpObjectByteArraySigned::SetSigned && taken != PrpObjectByteArraySigned::SetUnsigned) {
        qWarning().noquote() << "CSessionBase::addAuditAction: the stored audit action list of document"
                             << list->docId << "does not verify; it is kept as it is and not signed again";
        setLastError(QStringLiteral("the stored audit action list of document %1 does not verify").arg(list->docId),
                     addActionFunction);
        return false;
    }
    qDebug() << "CSessionBase::addAuditAction: existing actions count=" << actions.size()
             << (taken == PrpObjectByteArraySigned::SetSigned ? "signed" : "unsigned");
    return true;
}

bool CSessionBase::mergeAuditActions(const CDocumentAction &action, AuditTrailList *list)
{
    if (list->actions.size() == 1 && list->actions.first().type() == -1) {
        CDocumentAction filter;
        filter.setDocId(list->docId);
        filter.setShardId(list->shardId);
        CDocumentActions fromTables;
        // A partial read would become the signed list; better to write nothing.
        if (!getAuditActions(filter, QStringList{QStringLiteral("docid")}, fromTables))
            return false;
        list->actions = fromTables;
    } else {
        list->actions.append(action);
    }
    return true;
}

bool CSessionBase::writeAuditActionList(AuditTrailList *list, bool bTransaction, QByteArray *p_pAuditActions)
{
    const QByteArray xml = list->actions.toXml();
    // The list is document content: its size only.
    qDebug() << "CSessionBase::addAuditAction: audit action sign xml size=" << xml.size();
    QUVSigner signer(xml);
    if (signer.signData(list->cert, NtpTime::currentUTCTime(), QString(), 0) != QUVSigner::Ok) {
        qWarning("CSessionBase::addAuditAction: failed sign audit actions xml");
        return false;
    }
    const QByteArray signedList = signer.getSignedData();
    int affected = 0;
    if (list->shards->executeUpdateOrDelete(
            QStringLiteral("update quv_documents_objects set audit_actions = ? where id = ?"),
            QVariantList{PrpObjectByteArraySigned::packStored(signedList), list->docId}, affected, list->shardId)
        == 1) {
        qWarning("CSessionBase::addAuditAction: failed to update audit action xml");
        return false;
    }
    if (!list->signedBefore
        && !list->shards->executeInsert(QStringLiteral("insert into quv_audit_log_details (id, action_id, detail_id,"
                                                       " detail_name) values (?, ?, ?, ?)"),
                                        QVariantList{list->markId, list->markId, signedTrailDetail, list->docId},
                                        list->shardId)) {
        qWarning("CSessionBase::addAuditAction: failed to update audit action xml");
        setLastError(list->shards->lastError(), addActionFunction);
        return false;
    }
    qDebug() << "CSessionBase::addAuditAction: update ok, transaction mode?" << boolText(bTransaction);
    if (p_pAuditActions)
        *p_pAuditActions = signedList;
    return true;
}

namespace {

// The details come sorted by action id: each run of one id goes to the action of that id.
void handOverDetails(const CDocumentActionDetails &details, const QHash<QString, int> &positions, CDocumentActions &actions)
{
    qDebug() << "CSessionBase::getAuditActions: got details count=" << details.size();
    const auto handOver = [&](const QString &actionId, const CDocumentActionDetails &group) {
        const auto at = positions.constFind(actionId);
        if (at != positions.constEnd())
            actions[at.value()].setDetails(group);
    };
    CDocumentActionDetails group;
    QString groupId;
    for (const CDocumentActionDetail &detail : details) {
        if (detail.actionId() != groupId && !group.isEmpty()) {
            qDebug("CSessionBase::getAuditActions: append to action");
            handOver(groupId, group);
            group.clear();
        }
        groupId = detail.actionId();
        group.append(detail);
    }
    qDebug("CSessionBase::getAuditActions: append to action last");
    handOver(groupId, group);
}

} // namespace

bool CSessionBase::getAuditActions(CDocumentAction obj, QStringList qslKeys, CDocumentActions &actions)
{
    static const QString Function = QStringLiteral("getAuditActions");
    ShardSessions *shards = m_pShardSessions;
    if (!shards) {
        qWarning("CSessionBase::getAuditActions: the session has no shard sessions");
        setLastError(QStringLiteral("the session has no shard sessions"), Function);
        return false;
    }
    const QString shardId = obj.shardId();
    const int first = actions.size();
    bool result = shards->findEntries(&obj, qslKeys, CSortOrder{qMakePair(QStringLiteral("action_time"), Qt::AscendingOrder)},
                                      &actions, shardId);
    if (!result)
        setLastError(shards->lastError(), Function);

    QStringList ids;
    QHash<QString, int> positions;
    for (int i = first; i < actions.size(); ++i) {
        const QString id = actions.at(i).id();
        qDebug() << "CSessionBase::getAuditActions: action" << id;
        ids << id;
        positions.insert(id, i);
    }
    if (ids.isEmpty())
        return result;

    CDocumentActionDetails details;
    if (!readAuditDetails(shards, shardId, ids, &details))
        result = false;
    if (!details.isEmpty())
        handOverDetails(details, positions, actions);
    return result;
}

bool CSessionBase::readAuditDetails(ShardSessions *shards, const QString &shardId, const QStringList &ids,
                                    CDocumentActionDetails *details)
{
    static const QString Function = QStringLiteral("getAuditActions");
    bool result = true;
    for (int from = 0; from < ids.size(); from += detailBatchSize) {
        const QStringList batch = ids.mid(from, detailBatchSize);
        const CCriteria where(QStringLiteral("action_id"), CCriteria::In, QVariant(QVariantList(batch.cbegin(), batch.cend())));
        qDebug().noquote() << "CSessionBase::getAuditActions: select detail where" << where.toString();
        CDocumentActionDetails found;
        const bool ok = shards->findEntries(
            QStringLiteral("quv_audit_log_details"), where,
            CSortOrder{qMakePair(QStringLiteral("action_id"), Qt::AscendingOrder),
                       qMakePair(QStringLiteral("detail_id"), Qt::AscendingOrder)},
            &found, shardId);
        if (!ok) {
            // Reported even when a later batch succeeds: the actions of this one lack details.
            qWarning("CSessionBase::getAuditActions: select failed!");
            setLastError(shards->lastError(), Function);
            result = false;
            continue;
        }
        details->append(found);
    }
    return result;
}
