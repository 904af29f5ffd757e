/*
 * Writes a backup as one XML document, streamed in the order of the calls. open starts the root
 * element, setTableName ends the table before and starts the next, and the definition, count,
 * columns and rows then go inside it. Nothing is buffered or reordered, so the caller's order is
 * the document's order. The filters for tables and rows only suppress output; the calls still
 * succeed. A write failure is kept in m_bWriteFailed and makes the later addEntry calls return
 * false.
 */
#include "xmlsessionsource.h"
#include "xmlsessionsource_p.h"

#include "variant.h"

#include <QDate>
#include <QDateTime>
#include <QDebug>
#include <QTime>

namespace {

const QString kRoot = QStringLiteral("QUVDatabaseBackup");

// Keyed by meta type id, as writeValue looks tags up by userType(). A type added here also needs a
// case there, unless QVariant's toString() gives the text wanted.
QMap<int, QString> valueTags()
{
    return {{QMetaType::Bool, QStringLiteral("b")},      {QMetaType::Int, QStringLiteral("i")},
            {QMetaType::UInt, QStringLiteral("k")},      {QMetaType::LongLong, QStringLiteral("l")},
            {QMetaType::Double, QStringLiteral("c")},    {QMetaType::QVariantList, QStringLiteral("a")},
            {QMetaType::QString, QStringLiteral("s")},   {QMetaType::QByteArray, QStringLiteral("z")},
            {QMetaType::QDate, QStringLiteral("d")},     {QMetaType::QTime, QStringLiteral("t")},
            {QMetaType::QDateTime, QStringLiteral("e")}};
}

// Attribute values hold names of the layer, which are plain identifiers; a character that XML
// 1.0 cannot hold at all becomes U+FFFD rather than spoil the document (the writer escapes tab,
// line feed and carriage return in attributes itself).
QString attributeText(const QString &text)
{
    if (Variant::isXmlSafeText(text))
        return text;
    // Replaces one UTF-16 unit by one, so the length stays the same: "a", U+0001, "b" becomes "a",
    // U+FFFD, "b".
    QString out = text;
    for (int i = 0; i < out.size(); ++i) {
        const ushort c = out.at(i).unicode();
        bool bad = (c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0xFFFE || c == 0xFFFF;
        // A surrogate is fine only as a high one followed directly by a low one. The pair is
        // stepped over as a whole, or its low half would be taken for a lone one on the next turn.
        if (QChar::isHighSurrogate(c)) {
            if (i + 1 < out.size() && out.at(i + 1).isLowSurrogate()) {
                ++i;
                continue;
            }
            bad = true;
        } else if (QChar::isLowSurrogate(c)) {
            bad = true;
        }
        if (bad)
            out[i] = QChar(0xFFFD);
    }
    return out;
}

void writeTextElement(QXmlStreamWriter &w, const QString &name, const QString &text)
{
    w.writeStartElement(name);
    Variant::writeXmlText(w, text);
    w.writeEndElement();
}

} // namespace

XmlSessionSourcePrivate::XmlSessionSourcePrivate(const QString &fileName)
    : FileSessionSourcePrivate(fileName)
    , m_mapValueTags(valueTags())
{
}

XmlSessionSourcePrivate::~XmlSessionSourcePrivate()
{
    // Both hold a plain pointer to the device, which the base class owns, so they go first.
    m_pReader.reset();
    m_pWriter.reset();
}

void XmlSessionSourcePrivate::startDocument(QIODevice *device)
{
    m_pWriter.reset(new QXmlStreamWriter(device));
    // Must come before writeStartDocument, which names the codec in the declaration.
    m_pWriter->setCodec("UTF-8");
    m_pWriter->setAutoFormatting(true);
    // The declaration version="1.0" encoding="UTF-8"; as a processing instruction the formatting
    // writer would put a line break before it, which no reader accepts.
    m_pWriter->writeStartDocument();
    m_pWriter->setAutoFormattingIndent(1);
    // The start tag stays open for attributes after this method returns; writeBackupType and
    // writeDatabaseVersion rely on that to add theirs to the root.
    m_pWriter->writeStartElement(kRoot);
    m_pWriter->writeAttribute(QStringLiteral("version"), QStringLiteral("1.0"));
}

void XmlSessionSourcePrivate::startTable()
{
    // Decided once per table and used by the definition, count, columns and rows that follow. It
    // is worked out without a writer too, so the flag never belongs to an earlier table.
    m_bTableBlocked = isTableBlocked(m_qslAllowedTables, m_qsTableName);
    if (m_bTableBlocked || !m_pWriter)
        return;
    m_pWriter->writeStartElement(QStringLiteral("table"));
    m_pWriter->writeAttribute(QStringLiteral("name"), attributeText(m_qsTableName));
    m_bTableOpen = true;
}

void XmlSessionSourcePrivate::endTable()
{
    if (m_bTableOpen && m_pWriter)
        m_pWriter->writeEndElement();
    // Clearing the flag makes a second call harmless; without it, the next writeEndElement would
    // end the root.
    m_bTableOpen = false;
}

bool XmlSessionSourcePrivate::writerIntact(QIODevice *device)
{
    // A failure already recorded returns here, so writeFailed is not called again with a later
    // error text.
    if (m_bWriteFailed)
        return false;
    if (m_pWriter && m_pWriter->hasError())
        return writeFailed(device ? device->errorString() : QString());
    return true;
}

// Needs a writer; setDatabaseTable checks for one. Attributes with the usual value are left out,
// so a reader must take a missing maxLen as 0, a missing nilable as true and the other flags as
// false. A primary field of length 40 that may not be null gets maxLen="40", primary="true" and
// nilable="false".
void XmlSessionSourcePrivate::writeDefinition(const DatabaseTable &table)
{
    QXmlStreamWriter &w = *m_pWriter;
    w.writeStartElement(QStringLiteral("definition"));
    for (const DatabaseField &f : table) {
        w.writeStartElement(QStringLiteral("field"));
        w.writeAttribute(QStringLiteral("name"), attributeText(f.fieldName()));
        // The variant is an empty one of the field's type, made just to look up the type's name.
        w.writeAttribute(QStringLiteral("type"), Variant::typeToName(QVariant(QVariant::Type(f.fieldType()))));
        if (f.maxLen() != 0)
            w.writeAttribute(QStringLiteral("maxLen"), QString::number(f.maxLen()));
        if (f.primary())
            w.writeAttribute(QStringLiteral("primary"), QStringLiteral("true"));
        if (f.unique())
            w.writeAttribute(QStringLiteral("unique"), QStringLiteral("true"));
        if (!f.nilable())
            w.writeAttribute(QStringLiteral("nilable"), QStringLiteral("false"));
        if (f.identity())
            w.writeAttribute(QStringLiteral("identity"), QStringLiteral("true"));
        if (!f.initField().isEmpty())
            w.writeAttribute(QStringLiteral("initField"), attributeText(f.initField()));
        if (!f.sequence().isEmpty())
            w.writeAttribute(QStringLiteral("sequence"), attributeText(f.sequence()));
        // Stays last in the field: the stream writer takes attributes only directly after a start
        // element, before any content.
        if (!f.initValue().isNull())
            Variant::writeVariant(w, f.initValue(), QString(), false);
        w.writeEndElement();
    }
    // The layer's full-text index type.
    const int fullTextIndex = 10;
    for (const DatabaseIndex &index : table.indexes()) {
        w.writeStartElement(QStringLiteral("index"));
        w.writeAttribute(QStringLiteral("name"), attributeText(index.indexName()));
        if (!index.tableSpace().isEmpty())
            w.writeAttribute(QStringLiteral("tableSpace"), attributeText(index.tableSpace()));
        // One attribute holds the field names in index order, such as "name|id".
        w.writeAttribute(QStringLiteral("fields"), attributeText(index.fields().join(QLatin1Char('|'))));
        if (index.indexType() == fullTextIndex)
            w.writeAttribute(QStringLiteral("indexType"), QStringLiteral("fts"));
        w.writeEndElement();
    }
    w.writeEndElement();
}

// Needs a writer, which addEntry has checked. The tag carries the type and the text only the
// value, so an Int of 42 becomes an "i" element holding 42.
void XmlSessionSourcePrivate::writeValue(const QVariant &value)
{
    QXmlStreamWriter &w = *m_pWriter;
    const int type = value.userType();
    const QString tag = m_mapValueTags.value(type);
    // A value of a type without a tag is an empty "x" element: a reader keeps its place in the
    // row, and the document stays well-formed.
    if (tag.isEmpty()) {
        w.writeEmptyElement(QStringLiteral("x"));
        return;
    }
    QString text;
    switch (type) {
    case QMetaType::Bool:
        text = value.toBool() ? QStringLiteral("t") : QStringLiteral("f");
        break;
    case QMetaType::Double:
        // The fewest digits that read back as the same double, without an exponent: 0.1 stays
        // "0.1" instead of showing its binary rounding.
        text = QString::number(value.toDouble(), 'f', QLocale::FloatingPointShortest);
        break;
    case QMetaType::QByteArray:
        // Base64 is plain ASCII, so the conversion from Latin-1 loses nothing.
        text = QString::fromLatin1(value.toByteArray().toBase64());
        break;
    case QMetaType::QDate:
        text = value.toDate().toString(Qt::ISODate);
        break;
    case QMetaType::QTime:
        text = value.toTime().toString(QStringLiteral("hh:mm:ss.zzz"));
        break;
    case QMetaType::QDateTime:
        // Writes the value's own date and time with three digits of milliseconds and no zone or
        // offset, such as 2024-03-05T09:05:07.030. The quotes keep the T a literal character.
        text = value.toDateTime().toString(QStringLiteral("yyyy-MM-dd'T'hh:mm:ss.zzz"));
        break;
    default:
        text = value.toString();
        break;
    }
    writeTextElement(w, tag, text);
}

XmlSessionSource::XmlSessionSource(const QString &fileName)
    : FileSessionSource(*new XmlSessionSourcePrivate(fileName))
{
}

XmlSessionSource::XmlSessionSource()
    : FileSessionSource(*new XmlSessionSourcePrivate)
{
}

XmlSessionSource::XmlSessionSource(XmlSessionSourcePrivate &dd)
    : FileSessionSource(dd)
{
}

int XmlSessionSource::classType() const
{
    return XmlSource;
}

bool XmlSessionSource::open(QIODevice::OpenMode mode)
{
    Q_D(XmlSessionSource);
    // The file has to be open first, as the reader and the writer work on its device.
    if (!FileSessionSource::open(mode))
        return false;
    // The comparisons are exact: WriteOnly combined with another flag makes no writer.
    if (mode == QIODevice::ReadOnly)
        d->m_pReader.reset(new QXmlStreamReader(d->m_pDevice.get()));
    else if (mode == QIODevice::WriteOnly)
        d->startDocument(d->m_pDevice.get());
    return true;
}

bool XmlSessionSource::close()
{
    Q_D(XmlSessionSource);
    if (isOpen() && d->m_pWriter) {
        // Elements end from the inside out, table before root, and the check runs while the device
        // is still open.
        d->endTable();
        d->m_pWriter->writeEndElement();
        d->m_pWriter->writeEndDocument();
        d->writerIntact(d->m_pDevice.get());
    }
    return FileSessionSource::close();
}

// Adds to the root's start tag, so it must follow open and precede writeTables or the first
// setTableName, whose elements close that tag to attributes. The same holds for
// writeDatabaseVersion.
void XmlSessionSource::writeBackupType(const QString &type)
{
    Q_D(XmlSessionSource);
    if (d->m_pWriter)
        d->m_pWriter->writeAttribute(QStringLiteral("type"), attributeText(type));
}

void XmlSessionSource::writeDatabaseVersion(int version)
{
    Q_D(XmlSessionSource);
    if (d->m_pWriter)
        d->m_pWriter->writeAttribute(QStringLiteral("db_version"), QString::number(version));
}

void XmlSessionSource::writeTables(const QStringList &tables)
{
    Q_D(XmlSessionSource);
    // The whole list is written, including tables that setAllowedTables keeps out of the document.
    if (d->m_pWriter)
        writeTextElement(*d->m_pWriter, QStringLiteral("tables"), tables.join(QLatin1Char('|')));
}

void XmlSessionSource::setTableName(const QString &name)
{
    Q_D(XmlSessionSource);
    d->endTable();
    // The check here covers the rows of the table before.
    d->writerIntact(d->m_pDevice.get());
    // startTable reads the stored name for its filter and its attribute, so the name is set before
    // it.
    SessionSource::setTableName(name);
    d->startTable();
}

void XmlSessionSource::setDatabaseTable(const DatabaseTable &table)
{
    Q_D(XmlSessionSource);
    SessionSource::setDatabaseTable(table);
    if (d->m_pWriter && !d->m_bTableBlocked)
        d->writeDefinition(table);
}

void XmlSessionSource::setRecordsCount(int count)
{
    Q_D(XmlSessionSource);
    SessionSource::setRecordsCount(count);
    if (d->m_pWriter && !d->m_bTableBlocked)
        d->m_pWriter->writeTextElement(QStringLiteral("count"), QString::number(count));
}

bool XmlSessionSource::setColumns(const QStringList &columns)
{
    Q_D(XmlSessionSource);
    SessionSource::setColumns(columns);
    // Position of the id within a row, for the filter in addEntry: columns "name", "id" give 1,
    // and -1 means there is no such column. Rows must therefore come after their table's columns.
    d->m_iIdColumn = columns.indexOf(QStringLiteral("id"));
    if (!d->m_pWriter)
        return false;
    if (!d->m_bTableBlocked)
        writeTextElement(*d->m_pWriter, QStringLiteral("columns"), columns.join(QLatin1Char('|')));
    return d->writerIntact(d->m_pDevice.get());
}

bool XmlSessionSource::addEntry(const QVariantList &row)
{
    Q_D(XmlSessionSource);
    if (!d->m_pWriter)
        return false;
    if (d->m_bWriteFailed)
        return false;
    // A row left out by either filter reports true, so false is left for a missing writer or a
    // failed write.
    if (d->m_bTableBlocked)
        return true;
    if (!SessionSourcePrivate::isEntryAllowed(d->m_hashAllowedEntries, d->m_iIdColumn, row)) {
        qDebug() << "XmlSessionSource::addEntry(): not allowed";
        return true;
    }
    d->m_pWriter->writeStartElement(QStringLiteral("e"));
    for (const QVariant &value : row)
        d->writeValue(value);
    d->m_pWriter->writeEndElement();
    // writerIntact is called only on an error, to record it; a good row costs just the flag test.
    return !d->m_pWriter->hasError() || d->writerIntact(d->m_pDevice.get());
}

void XmlSessionSource::setAllowedEntries(const QHash<QString, bool> &entries)
{
    Q_D(XmlSessionSource);
    // Looked up for each row, so a new set takes effect from the next addEntry.
    d->m_hashAllowedEntries = entries;
}

void XmlSessionSource::setAllowedTables(const QStringList &tables)
{
    Q_D(XmlSessionSource);
    // Read when a table starts, so a change does not affect the current table, only those named
    // later.
    d->m_qslAllowedTables = tables;
}
