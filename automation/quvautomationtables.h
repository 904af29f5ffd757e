#ifndef QUV_QUVAUTOMATIONTABLES_H
#define QUV_QUVAUTOMATIONTABLES_H

#include "databasetable.h"

#include <QList>
#include <QString>

// The definitions of the document-exchange tables for the plug-ins that keep them:
// quv_documents_exchange (one row per exchanged document) and quv_address_book_entries (the
// partners' address book). Exported to the plug-ins of the program.
class QUVAutomationTables
{
public:
    // Builds both definitions; an instance of its own has its own copy.
    QUVAutomationTables();

    // The shared instance's definitions, quv_documents_exchange first.
    static QList<DatabaseTable> tables();
    // A copy of the definition of that name, compared in lower case; an empty definition for
    // any other name.
    static DatabaseTable findTable(const QString &name);

    QList<DatabaseTable> definitions() const { return m_tables; }

private:
    static QUVAutomationTables *instance();

    QList<DatabaseTable> m_tables;
};

#endif
