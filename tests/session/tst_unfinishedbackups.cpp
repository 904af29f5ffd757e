// Backup files that are not whole: a run that failed part-way or was cancelled leaves a file
// without its completion record, which no restore takes for a backup under any name; a file
// damaged in its bytes is refused with the reason; and files written before the record existed
// still restore.
#include "backuptest.h"
#include "csessionbase.h"
#include "datastreamsessionsource.h"
#include "dbfixture.h"
#include "sessiontest.h"
#include "testsupport.h"

#include <QDataStream>
#include <QDir>
#include <QFile>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtTest>

namespace {

const QString kFull = QStringLiteral("QUV_client_database_backup");

// Restores the file of the folder into the target's database; false with the session's reason.
bool restoreInto(const QString &dir, const QString &file, int flag, QuvTest::DbFixture *target, QString *error)
{
    CSessionBase restored;
    if (!SessionTest::connect(restored, target->url())) {
        *error = restored.lastError();
        return false;
    }
    const bool ok = restored.restoreDatabase(dir, file, flag);
    *error = restored.lastError();
    return ok;
}

bool copyFile(const QString &from, const QString &to)
{
    QFile::remove(to);
    return QFile::copy(from, to);
}

// The stream form of a text list whose count says more than it holds.
QByteArray listWithCount(quint32 count)
{
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    out << count;
    return bytes;
}

// A definition of quv_t in the stream form the file carries (magic, version, name, fields,
// indexes), the indexes' or a field's bytes given.
QByteArray definition(const QByteArray &fieldBytes, int fields, const QByteArray &indexBytes, int indexes)
{
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    out << quint32(0x51555654) << quint16(1) << QStringLiteral("quv_t") << qint32(fields);
    out.writeRawData(fieldBytes.constData(), fieldBytes.size());
    out << qint32(indexes);
    out.writeRawData(indexBytes.constData(), indexBytes.size());
    return bytes;
}

QByteArray plainDefinition()
{
    DatabaseTable t(QStringLiteral("quv_t"));
    t.addDatabaseField(DatabaseField(QStringLiteral("id"), QVariant::Int, 0, true, false, false));
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    out << t;
    return bytes;
}

// A full backup of the one table quv_t whose section (after its name) is the given bytes, its
// position patched as a finished writer patches it.
QByteArray oneTableFile(const QByteArray &section, qint32 version = 133042)
{
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    out << kFull << version << QStringList{QStringLiteral("quv_t")};
    out << qint64(bytes.size() + 8) << QStringLiteral("quv_t");
    out.writeRawData(section.constData(), section.size());
    return bytes;
}

QByteArray rows(qint32 count, const QStringList &columns, const QList<QVariantList> &values)
{
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    out << count << columns;
    for (const QVariantList &row : values)
        out << row;
    return bytes;
}

} // namespace

class tst_UnfinishedBackups : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void unfinishedRunRefused_data();
    void unfinishedRunRefused();
    void damagedFileSaysWhy_data();
    void damagedFileSaysWhy();
    void writtenBeforeTheRecord_data() { QuvTest::addEngineRows(); }
    void writtenBeforeTheRecord();

private:
    QScopedPointer<QTemporaryDir> m_dir;
};

void tst_UnfinishedBackups::init()
{
    m_dir.reset(new QTemporaryDir);
    QVERIFY(m_dir->isValid());
    qputenv("QUV_RESTORE_DIRECT", "true");
}

void tst_UnfinishedBackups::unfinishedRunRefused_data()
{
    QuvTest::addEngineColumn();
    QTest::addColumn<QString>("way");
    for (const char *engine : {"sqlite", "postgresql"}) {
        for (const char *way : {"table short of rows", "cancelled", "bundle short of rows"})
            QTest::addRow("%s %s", engine, way) << QString::fromLatin1(engine) << QString::fromLatin1(way);
    }
}

// A run that fails by itself (rows gone between the count and the pages, so a section holds
// fewer rows than the table had) or is cancelled leaves a file that is consistent in itself but
// carries no completion record: its restore is refused, saying the backup did not finish, under
// the partial name as under a plain one, and nothing reaches the target. The same for an
// incremental bundle.
void tst_UnfinishedBackups::unfinishedRunRefused()
{
    QUV_TEST_DATABASE(fixture);
    QFETCH(QString, way);
    CSessionBase session;
    QVERIFY2(SessionTest::connect(session, fixture.url()), qPrintable(session.lastError()));
    QVERIFY(BackupTest::seed(session, 60));
    qputenv("QUV_BACKUP_DOC_LIMIT", "20");
    QSqlDatabase check = fixture.checkConnection();
    connect(&session, &CSessionBase::nextTable, this, [&](const QString &table, int) {
        if (table != QLatin1String("quv_documents_objects"))
            return;
        if (way == QLatin1String("cancelled"))
            session.cancelProcessing();
        else
            QVERIFY(SchemaTest::exec(check, QStringLiteral("delete from quv_documents_objects where id < 'd005'")));
    });
    const bool bundle = way == QLatin1String("bundle short of rows");
    bool ran = false;
    if (bundle) {
        QTime clock = QTime::currentTime();
        ran = session.incrementalBackup(m_dir->path(), nullptr, clock);
    } else {
        ran = BackupTest::backup(session, m_dir->path(), QStringLiteral("db.dsb"));
    }
    qunsetenv("QUV_BACKUP_DOC_LIMIT");
    disconnect(&session, &CSessionBase::nextTable, this, nullptr);
    QVERIFY(!ran);
    const QStringList left = QDir(m_dir->path()).entryList({QStringLiteral("*.incomplete")}, QDir::Files);
    QCOMPARE(left.size(), 1);
    const QString plain = bundle ? QStringLiteral("backup_20200101000000000.dib") : QStringLiteral("plain.dsb");
    QVERIFY(copyFile(m_dir->filePath(left.first()), m_dir->filePath(plain)));

    for (const QString &name : {left.first(), plain}) {
        QuvTest::DbFixture target(fixture.engine());
        QVERIFY(target.isReady());
        QString error;
        QVERIFY2(!restoreInto(m_dir->path(), name, bundle ? 2 : 1, &target, &error), qPrintable(name));
        QVERIFY2(error.contains(QLatin1String("the backup did not finish")), qPrintable(error));
        QVERIFY(target.checkConnection().tables().isEmpty());
    }
}

void tst_UnfinishedBackups::damagedFileSaysWhy_data()
{
    QuvTest::addEngineColumn();
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("reason");
    const QByteArray columns = rows(1, {QStringLiteral("id")}, {{QVariant(1)}});
    QByteArray indexColumns;
    {
        QDataStream out(&indexColumns, QIODevice::WriteOnly);
        out << QStringLiteral("quv_t_idx");
    }
    QByteArray listInitValue;
    {
        QDataStream out(&listInitValue, QIODevice::WriteOnly);
        out << QStringLiteral("id") << qint32(QVariant::Int) << qint32(0) << true << false << false << false << false << false
            << QString() << QString() << quint32(QMetaType::QStringList) << qint8(0);
    }
    QByteArray cutRow = plainDefinition() + rows(2, {QStringLiteral("id")}, {{QVariant(1)}});
    struct Damage
    {
        const char *name;
        QByteArray bytes;
        const char *reason;
    };
    const QList<Damage> damages{
        {"index column count beyond the file",
         oneTableFile(definition(QByteArray(), 0, indexColumns + listWithCount(0x10000000u), 1) + columns), "table definition"},
        {"index column count of a large allocation",
         oneTableFile(definition(QByteArray(), 0, indexColumns + listWithCount(0x04000000u), 1) + columns), "table definition"},
        {"init value of a list type", oneTableFile(definition(listInitValue + listWithCount(0x04000000u), 1, QByteArray(), 0) + columns),
         "table definition"},
        {"definition of another format", oneTableFile(QByteArray(16, '\x7f') + columns), "table definition"},
        {"negative version", oneTableFile(plainDefinition() + columns, -133042), "the backup did not finish"},
        {"table list count beyond the file", oneTableFile(QByteArray()).left(60) + listWithCount(0x10000000u), "table list"},
        {"negative records count", oneTableFile(plainDefinition() + rows(-1, {QStringLiteral("id")}, {})), "records count"},
        {"column count beyond the file", oneTableFile(plainDefinition() + listWithCount(1) + listWithCount(0x10000000u)), "columns"},
        {"ends inside the rows", oneTableFile(cutRow), "row"},
        {"row of another length", oneTableFile(plainDefinition() + rows(1, {QStringLiteral("id")}, {{QVariant(1), QVariant(2)}})),
         "row"},
    };
    for (const char *engine : {"sqlite", "postgresql"}) {
        for (const Damage &d : damages)
            QTest::addRow("%s %s", engine, d.name) << QString::fromLatin1(engine) << d.bytes << QString::fromLatin1(d.reason);
    }
}

// Every refusal of a damaged file names why; counts read from the file never make the reader
// reserve what the file cannot hold (the index's column count of 0x10000000 was such a count:
// the allocation failed and the restore was refused with an empty reason).
void tst_UnfinishedBackups::damagedFileSaysWhy()
{
    QUV_TEST_DATABASE(fixture);
    QFETCH(QByteArray, bytes);
    QFETCH(QString, reason);
    QFile file(m_dir->filePath(QStringLiteral("bad.dsb")));
    QVERIFY(file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size());
    file.close();
    QString error;
    QVERIFY(!restoreInto(m_dir->path(), QStringLiteral("bad.dsb"), 1, &fixture, &error));
    QVERIFY2(error.contains(reason), qPrintable(error));
}

// A file of the format as this system wrote it before the completion record existed (committed
// as written then) restores whole.
void tst_UnfinishedBackups::writtenBeforeTheRecord()
{
    QUV_TEST_DATABASE(fixture);
    const QString name = QStringLiteral("backup-133042-before-completion-record.dsb");
    QVERIFY(QFile::copy(QuvTest::sourceDir() + QStringLiteral("/tests/session/data/") + name, m_dir->filePath(name)));
    QString error;
    QVERIFY2(restoreInto(m_dir->path(), name, 1, &fixture, &error), qPrintable(error));
    QSqlDatabase db = fixture.checkConnection();
    QCOMPARE(SessionTest::rowCount(db, QStringLiteral("quv_fixture_docs")), 6);
    QCOMPARE(SessionTest::rowCount(db, QStringLiteral("quv_fixture_log")), 3);
    QSqlQuery q(db);
    QVERIFY(q.exec(QStringLiteral("select name, data from quv_fixture_docs where id = 'd3'")) && q.next());
    QCOMPARE(q.value(0).toString(), QStringLiteral("name \u00e9 3"));
    QCOMPARE(q.value(1).toByteArray(), QByteArray(13, '\x03'));
}

QTEST_GUILESS_MAIN(tst_UnfinishedBackups)

#include "tst_unfinishedbackups.moc"
