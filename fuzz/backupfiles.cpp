// Outside bytes as a backup file: the first byte picks the binary file (read as the restore
// reads it: header, table positions, then each section's definition, count, columns and rows),
// the XML export or the zip export (opened for reading as their readers open them). Every
// input must end with a result or a refusal, never a crash, a hang or an allocation the input
// did not pay for.
#include "backupfilereader.h"
#include "databasetable.h"
#include "xmlsessionsource.h"
#include "zipsessionsource.h"

#include <QBuffer>
#include <QDataStream>
#include <QLoggingCategory>
#include <QTemporaryDir>

#include <cstdint>

#ifdef QUV_REPLAY_ADDRESS_SPACE_MB
#include <sys/resource.h>
#endif

namespace {

// As many sections as the list names, at most this many rows read in all.
constexpr int kRowBudget = 20000;

void readBinary(const QByteArray &bytes)
{
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QDataStream s(&buffer);
    BackupFileReader reader(&s);
    QString type;
    qint32 version = 0;
    QStringList tables;
    if (!reader.readText(&type, "backup type") || !reader.readDatabaseVersion(&version)
        || !reader.readTextList(&tables, "table list"))
        return;
    if (type == QLatin1String("QUV_client_database_backup") && version > 133019) {
        for (int i = 0; i < tables.size(); ++i) {
            qint64 position = 0;
            if (!reader.readInt64(&position, "table positions"))
                return;
        }
    }
    int budget = kRowBudget;
    for (int t = 0; t < tables.size(); ++t) {
        QString name;
        if (!reader.readText(&name, "table name"))
            return;
        if (version >= 131844) {
            DatabaseTable definition;
            if (!reader.readDefinition(&definition))
                return;
        }
        qint32 count = 0;
        QStringList columns;
        if (!reader.readInt32(&count, "records count") || !reader.readTextList(&columns, "columns") || count < 0)
            return;
        for (qint32 r = 0; r < count; ++r) {
            QVariantList row;
            if (--budget < 0 || !reader.readRow(&row, columns.size()))
                return;
        }
    }
}

void readExport(const QByteArray &bytes, bool zip)
{
    static QTemporaryDir dir;
    const QString path = dir.filePath(zip ? QStringLiteral("in.zip") : QStringLiteral("in.xml"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
        abort();
    file.close();
    std::unique_ptr<FileSessionSource> source;
    if (zip)
        source.reset(new ZipSessionSource(path, QByteArray("kiv5086")));
    else
        source.reset(new XmlSessionSource(path));
    if (!source->open(QIODevice::ReadOnly))
        return;
    bool hasIndex = false;
    source->readBackupType();
    const int version = source->readDatabaseVersion();
    const QStringList tables = source->readTables(1, version, hasIndex);
    for (const QString &t : tables.mid(0, 100)) {
        source->startReadTable(t);
        source->readDatabaseTable();
        source->readColumns();
        const int count = qMin(source->readRecordsCount(), 1000);
        for (int r = 0; r < count; ++r)
            source->readNextLine();
    }
    source->close();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool quiet = [] {
        QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false\n*.warning=false"));
        return true;
    }();
    Q_UNUSED(quiet)
#ifdef QUV_REPLAY_ADDRESS_SPACE_MB
    static const bool capped = [] {
        const rlim_t bytes = rlim_t(QUV_REPLAY_ADDRESS_SPACE_MB) << 20;
        const rlimit limit{bytes, bytes};
        return setrlimit(RLIMIT_AS, &limit) == 0;
    }();
    if (!capped)
        abort();
#endif
    if (size < 1)
        return 0;
    const QByteArray bytes(reinterpret_cast<const char *>(data + 1), int(size - 1));
    switch (data[0] % 3) {
    case 0: readBinary(bytes); break;
    case 1: readExport(bytes, false); break;
    default: readExport(bytes, true); break;
    }
    return 0;
}
