#ifndef QUV_XMLSESSIONSOURCE_P_H
#define QUV_XMLSESSIONSOURCE_P_H

#include "filesessionsource_p.h"
#include "xmlsessionsource.h"

#include <QXmlStreamReader>
#include <QXmlStreamWriter>

class XmlSessionSourcePrivate : public FileSessionSourcePrivate
{
public:
    explicit XmlSessionSourcePrivate(const QString &fileName = QString());
    ~XmlSessionSourcePrivate() override;

    // A writer on the device with the XML declaration and the root element started.
    void startDocument(QIODevice *device);
    // The table element of the current table, unless the table is blocked.
    void startTable();
    // Ends the table element when one is open.
    void endTable();
    // False (and the last error set) once the writer or the file refused bytes.
    bool writerIntact(QIODevice *device);
    void writeDefinition(const DatabaseTable &table);
    void writeValue(const QVariant &value);

    std::unique_ptr<QXmlStreamReader> m_pReader;
    std::unique_ptr<QXmlStreamWriter> m_pWriter;
    bool m_bTableBlocked = false;
    QStringList m_qslAllowedTables;
    QHash<QString, bool> m_hashAllowedEntries;
    int m_iIdColumn = -1;
    QMap<int, QString> m_mapValueTags;
    bool m_bTableOpen = false;
};

#endif
