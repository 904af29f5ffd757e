#ifndef QUV_XMLSESSIONSOURCE_H
#define QUV_XMLSESSIONSOURCE_H

#include "filesessionsource.h"

class XmlSessionSourcePrivate;

// The XML export file: one UTF-8 document with the root "QUVDatabaseBackup", the table list
// and per table its definition, count, columns and one "e" element per row whose children are
// named by the value's type. For other programs to read: the engine never restores it.
// See docs/architecture.md for the texts that XML cannot carry as they stand.
class XmlSessionSource : public FileSessionSource
{
    Q_DECLARE_PRIVATE(XmlSessionSource)
public:
    explicit XmlSessionSource(const QString &fileName);
    XmlSessionSource();

    int classType() const override;

    // Read-only makes a reader, write-only a writer with the document start; other modes neither.
    bool open(QIODevice::OpenMode mode) override;
    // Ends the open table and the root element, then closes the file; false when the writer or
    // the file refused bytes.
    bool close() override;

    void writeBackupType(const QString &type) override;
    void writeDatabaseVersion(int version) override;
    void writeTables(const QStringList &tables) override;

    void setTableName(const QString &name) override;
    void setDatabaseTable(const DatabaseTable &table) override;
    void setRecordsCount(int count) override;
    bool setColumns(const QStringList &columns) override;
    bool addEntry(const QVariantList &row) override;
    void setAllowedEntries(const QHash<QString, bool> &entries) override;
    void setAllowedTables(const QStringList &tables) override;

protected:
    explicit XmlSessionSource(XmlSessionSourcePrivate &dd);
};

#endif
