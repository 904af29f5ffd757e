#ifndef QUV_BACKUPTEST_H
#define QUV_BACKUPTEST_H

#include "backupentry.h"
#include "backupfilereader.h"
#include "csessionbase.h"
#include "databasetable.h"
#include "datastreamsessionsource.h"
#include "dbfixture.h"
#include "schematest.h"

#include <QDateTime>
#include <QSqlQuery>
#include <QStringList>
#include <QtTest>

// What the backup and restore tests seed and how they call the session, as its callers do.
namespace BackupTest {

// quv_documents, quv_documents_objects (binary values: empty, 1 MB, small) and quv_mixed (a
// column of every type, one row of values and one of NULLs).
inline QList<DatabaseTable> tables()
{
    DatabaseTable documents(QStringLiteral("quv_documents"));
    documents.addDatabaseField(DatabaseField(QStringLiteral("id"), QVariant::String, 40, true, false, false));
    documents.addDatabaseField(DatabaseField(QStringLiteral("backup_filename"), QVariant::String, 255));
    DatabaseTable objects(QStringLiteral("quv_documents_objects"));
    objects.addDatabaseField(DatabaseField(QStringLiteral("id"), QVariant::String, 40, true, false, false));
    objects.addDatabaseField(DatabaseField(QStringLiteral("object"), QVariant::ByteArray));
    DatabaseTable mixed(QStringLiteral("quv_mixed"));
    mixed.addDatabaseField(DatabaseField(QStringLiteral("id"), QVariant::Int, 0, true, false, false));
    mixed.addDatabaseField(DatabaseField(QStringLiteral("name"), QVariant::String, 255));
    mixed.addDatabaseField(DatabaseField(QStringLiteral("big"), QVariant::LongLong));
    mixed.addDatabaseField(DatabaseField(QStringLiteral("amount"), QVariant::Double));
    mixed.addDatabaseField(DatabaseField(QStringLiteral("created"), QVariant::DateTime));
    mixed.addDatabaseField(DatabaseField(QStringLiteral("day"), QVariant::Date));
    mixed.addDatabaseField(DatabaseField(QStringLiteral("flag"), QVariant::Bool));
    mixed.addDatabaseField(DatabaseField(QStringLiteral("data"), QVariant::ByteArray));
    mixed.addDatabaseIndex(DatabaseIndex(QStringLiteral("quv_mixed_name"), QStringLiteral("name")));
    return {documents, objects, mixed};
}

inline QString objectId(int i)
{
    return QStringLiteral("d%1").arg(i, 3, 10, QLatin1Char('0'));
}

inline bool seed(CSessionBase &session, int objects)
{
    for (const DatabaseTable &t : tables()) {
        if (!session.updateDatabaseTable(t))
            return false;
    }
    QSqlDatabase db = session.database();
    QSqlQuery q(db);
    q.prepare(QStringLiteral("insert into quv_documents_objects (id, object) values (?, ?)"));
    for (int i = 0; i < objects; ++i) {
        q.addBindValue(objectId(i));
        q.addBindValue(i == 0 ? QByteArray("") : i == 1 ? QByteArray(1024 * 1024, 'm') : QByteArray(100 + i, char(i)));
        if (!q.exec())
            return false;
    }
    QSqlQuery m(db);
    m.prepare(QStringLiteral("insert into quv_mixed (id, name, big, amount, created, day, flag, data) values (?,?,?,?,?,?,?,?)"));
    const QList<QVariantList> rows{
        {1, QStringLiteral("one \u00e9"), qlonglong(1) << 40, 0.5, QDateTime(QDate(2020, 1, 2), QTime(3, 4, 5, 6)),
         QDate(1999, 12, 31), true, QByteArray("\x00\x01", 2)},
        {2, QVariant(QVariant::String), QVariant(QVariant::LongLong), QVariant(QVariant::Double), QVariant(QVariant::DateTime),
         QVariant(QVariant::Date), QVariant(QVariant::Bool), QVariant(QVariant::ByteArray)},
    };
    for (const QVariantList &row : rows) {
        for (const QVariant &v : row)
            m.addBindValue(v);
        if (!m.exec())
            return false;
    }
    return SchemaTest::exec(db, QStringLiteral("insert into quv_documents (id) values ('d000')"));
}

// quv_progress with rows 1 to n: a table of that many rows, for the progress steps.
inline bool seedRows(CSessionBase &session, int n)
{
    DatabaseTable t(QStringLiteral("quv_progress"));
    t.addDatabaseField(DatabaseField(QStringLiteral("id"), QVariant::Int, 0, true, false, false));
    if (!session.updateDatabaseTable(t))
        return false;
    QSqlQuery q(session.database());
    q.prepare(QStringLiteral("insert into quv_progress (id) values (?)"));
    for (int i = 1; i <= n; ++i) {
        q.addBindValue(i);
        if (!q.exec())
            return false;
    }
    return true;
}

// Rows "<engine> flag set" and "<engine> flag clear" of a column "process", for the
// process-events flag.
inline void addProcessEventsRows()
{
    QuvTest::addEngineColumn();
    QTest::addColumn<bool>("process");
    for (const char *engine : {"sqlite", "postgresql"}) {
        QTest::addRow("%s flag set", engine) << QString::fromLatin1(engine) << true;
        QTest::addRow("%s flag clear", engine) << QString::fromLatin1(engine) << false;
    }
}

// The progress a run reports with its status text, as "<value> <status>".
class ProgressLog : public QObject
{
public:
    explicit ProgressLog(CSessionBase *session)
    {
        connect(session, QOverload<int, QString>::of(&CSessionBase::recordCount), this,
                [this](int value, const QString &status) { steps << QString::number(value) + QLatin1Char(' ') + status; });
    }
    QStringList steps;
};

inline bool backup(CSessionBase &session, const QString &dir, const QString &name, int flag = 1,
                   const QStringList &only = QStringList(), CBackupEntry *entry = nullptr)
{
    bool result = false;
    const bool invoked = QMetaObject::invokeMethod(&session, "backupDatabase", Qt::DirectConnection, Q_RETURN_ARG(bool, result),
                                                   Q_ARG(QString, dir), Q_ARG(QString, name), Q_ARG(int, flag),
                                                   Q_ARG(QStringList, only), Q_ARG(CBackupEntry *, entry));
    return invoked && result;
}

// The rows that each section of a binary full backup holds, as "<table> <rows>" in file order,
// read by the layout with the version's sign dropped, so that a file that did not finish can be
// looked at too; the reader's reason as "error: ..." where it stops.
inline QStringList sectionRows(const QString &path)
{
    DataStreamSessionSource in(path);
    if (!in.open(QIODevice::ReadOnly))
        return {QStringLiteral("error: ") + in.lastError()};
    in.readBackupType();
    const int version = qAbs(in.readDatabaseVersion());
    bool hasIndex = false;
    const QStringList tables = in.readTables(DataStreamSessionSource::FullBackup, version, hasIndex);
    BackupFileReader reader(in.stream());
    QStringList sections;
    for (const QString &t : tables) {
        if (in.tablePositions().value(t) == 0)
            continue;
        in.startReadTable(t);
        DatabaseTable definition;
        qint32 count = 0;
        QStringList columns;
        QVariantList row;
        bool ok = reader.readDefinition(&definition) && reader.readInt32(&count, "records count")
            && reader.readTextList(&columns, "columns");
        for (int i = 0; ok && i < count; ++i)
            ok = reader.readRow(&row, columns.size());
        if (!ok)
            return sections << QStringLiteral("error: ") + reader.lastError();
        sections << QStringLiteral("%1 %2").arg(in.tableName()).arg(count);
    }
    return sections;
}

} // namespace BackupTest

#endif
