/*
 * Holds one backup log entry in a shared record and offers it in two forms: as table columns by
 * name, through property and setProperty, and as an XML document, through serialize. The user,
 * file size, description, duration and dependencies have no column of their own and show up only
 * in the document. serialize just returns that document, so a caller who wants it in the details
 * column sets the other fields first and then passes the result to setDetails.
 */
#include "backupentry.h"

#include <QHash>
#include <QSharedData>
#include <QtDebug>

class CBackupEntryData : public QSharedData
{
public:
    int id = 0;
    // Action and status are plain ints, so a number from the table that matches no enumerator is
    // kept and handed back unchanged.
    int action = CBackupEntry::Undefined;
    int status = CBackupEntry::Success;
    QDateTime actionDate;
    QString fileName;
    QByteArray details;
    QString userId;
    QString userName;
    qint64 fileSize = 0;
    QString description;
    // In milliseconds; serialize breaks it down into days, hours, minutes and seconds.
    int duration = 0;
    QList<CIncrementalDependency> dependencies;
};

namespace {

const QStringList &columnNames()
{
    // The position of a name is the case number in setProperty and property, so a change of order
    // or a new column must be made in all three places.
    static const QStringList names{"id", "action", "status", "action_date", "filename", "details"};
    return names;
}

const QStringList &actionNames()
{
    // Indexed by the Action value: IncrementalBackup is 2 and finds "incremental_backup". A new
    // action needs its name at the matching position.
    static const QStringList names{"undefined", "full_backup", "incremental_backup", "restore"};
    return names;
}

// serialize puts attribute values in single quotes, which toHtmlEscaped leaves alone, so the
// apostrophe is replaced here. It has to come second, or the ampersand of its entity would be
// escaped again.
QString escaped(const QString &text)
{
    QString out = text.toHtmlEscaped(); // &, <, >, "
    out.replace(QLatin1Char('\''), QLatin1String("&apos;"));
    return out;
}

QString isoDate(const QDateTime &date)
{
    return date.isValid() ? date.toString(Qt::ISODate) : QString();
}

} // namespace

CBackupEntry::CBackupEntry()
    : d(new CBackupEntryData)
{
}

// Copies share one record until a setter runs on either of them. Equality compares record
// addresses, so a copy equals its source only until then, and two entries filled alike are not
// equal.
CBackupEntry::CBackupEntry(const CBackupEntry &other) = default;
CBackupEntry &CBackupEntry::operator=(const CBackupEntry &other) = default;
CBackupEntry::~CBackupEntry() = default;

QString CBackupEntry::tableName() const
{
    return QStringLiteral("quv_backup_log");
}

QStringList CBackupEntry::properties() const
{
    return columnNames();
}

bool CBackupEntry::setProperty(const char *name, const QVariant &value)
{
    // The match is case-sensitive, and an unknown or null name gives index -1 and ends in the
    // default branch. A value that does not convert is stored as the type's default, such as 0 for
    // an int.
    switch (columnNames().indexOf(QLatin1String(name))) {
    case 0: setId(value.toInt()); return true;
    case 1: d->action = value.toInt(); return true;
    case 2: d->status = value.toInt(); return true;
    case 3: setActionDate(value.toDateTime()); return true;
    case 4: setFileName(value.toString()); return true;
    case 5: setDetails(value.toByteArray()); return true;
    default:
        qWarning("CBackupEntry::setProperty(): no property '%s'", name ? name : "");
        return false;
    }
}

QVariant CBackupEntry::property(const char *name) const
{
    switch (columnNames().indexOf(QLatin1String(name))) {
    case 0: return d->id;
    case 1: return d->action;
    case 2: return d->status;
    case 3: return d->actionDate;
    case 4: return d->fileName;
    // Returns the bytes last given to setDetails, not a freshly written document.
    case 5: return d->details;
    default:
        qWarning("CBackupEntry::property(): no property '%s'", name ? name : "");
        return QVariant();
    }
}

int CBackupEntry::id() const { return d->id; }
void CBackupEntry::setId(int id) { d->id = id; }
// The cast does not check the range, so a switch over the result needs a default branch;
// actionName copes with such values.
CBackupEntry::Action CBackupEntry::action() const { return Action(d->action); }
void CBackupEntry::setAction(Action action) { d->action = action; }
CBackupEntry::Status CBackupEntry::status() const { return Status(d->status); }
void CBackupEntry::setStatus(Status status) { d->status = status; }
QDateTime CBackupEntry::actionDate() const { return d->actionDate; }
void CBackupEntry::setActionDate(const QDateTime &date) { d->actionDate = date; }
QString CBackupEntry::fileName() const { return d->fileName; }
void CBackupEntry::setFileName(const QString &fileName) { d->fileName = fileName; }
QByteArray CBackupEntry::details() const { return d->details; }
void CBackupEntry::setDetails(const QByteArray &details) { d->details = details; }
void CBackupEntry::setUserId(const QString &userId) { d->userId = userId; }
void CBackupEntry::setUserName(const QString &userName) { d->userName = userName; }
void CBackupEntry::setFileSize(qint64 size) { d->fileSize = size; }
void CBackupEntry::setDescription(const QString &description) { d->description = description; }
void CBackupEntry::setDuration(int milliseconds) { d->duration = milliseconds; }

// Entries are kept in the order of the calls, repeats included, and serialize lists them that way.
void CBackupEntry::addIncrementalDependency(const CIncrementalDependency &dependency)
{
    d->dependencies.append(dependency);
}

void CBackupEntry::addIncrementalDependency(const QString &fileName, int count, qint64 fileSize,
                                            const QDateTime &fileCreated)
{
    d->dependencies.append(CIncrementalDependency(fileName, count, fileSize, fileCreated));
}

// Takes an int rather than an Action because the stored number may be out of range: -1 and 4 both
// give "undefined".
QString CBackupEntry::actionToName(int action)
{
    // Stored values outside the known actions still render as a readable document.
    return action >= 0 && action < actionNames().size() ? actionNames().at(action) : actionNames().first();
}

QString CBackupEntry::actionName() const
{
    return actionToName(d->action);
}

QByteArray CBackupEntry::serialize() const
{
    // Part seconds are dropped, so 999 ms counts as 0. A duration of 93784000 ms is 93784 s and
    // comes out as 1 day, 2 hours, 3 minutes and 4 seconds. An int of milliseconds ends within the
    // 24th full day, so Days never passes 24.
    const int totalSeconds = d->duration / 1000;
    QString out;
    out += QLatin1String("<?xml version='1.0' encoding='UTF-8'?>\n");
    out += QLatin1String("<DatabaseBackup>\n");
    out += QLatin1String("  <Date>") + isoDate(d->actionDate) + QLatin1String("</Date>\n");
    out += QLatin1String("  <Action>") + escaped(actionName()) + QLatin1String("</Action>\n");
    out += QLatin1String("  <Status>") + QString::number(d->status) + QLatin1String("</Status>\n");
    out += QLatin1String("  <Description>") + escaped(d->description) + QLatin1String("</Description>\n");
    out += QLatin1String("  <FileName size='") + QString::number(d->fileSize) + QLatin1String("'>")
           + escaped(d->fileName) + QLatin1String("</FileName>\n");
    out += QLatin1String("  <User id='") + escaped(d->userId) + QLatin1String("'>") + escaped(d->userName)
           + QLatin1String("</User>\n");
    out += QLatin1String("  <Duration>\n");
    out += QLatin1String("  <Days>") + QString::number(totalSeconds / 86400) + QLatin1String("</Days>\n");
    out += QLatin1String("  <Hours>") + QString::number((totalSeconds % 86400) / 3600) + QLatin1String("</Hours>\n");
    out += QLatin1String("  <Minutes>") + QString::number((totalSeconds % 3600) / 60) + QLatin1String("</Minutes>\n");
    out += QLatin1String("  <Seconds>") + QString::number(totalSeconds % 60) + QLatin1String("</Seconds>\n");
    out += QLatin1String("  </Duration>\n");
    out += QLatin1String("  <IncrementalDependencies>\n");
    // With no dependencies the enclosing element is still written, just empty.
    for (const CIncrementalDependency &dep : qAsConst(d->dependencies)) {
        out += QLatin1String("\t  <File count='") + QString::number(dep.count()) + QLatin1String("' size='")
               + QString::number(dep.fileSize()) + QLatin1String("' date='") + escaped(isoDate(dep.fileCreated()))
               + QLatin1String("' >") + escaped(dep.fileName()) + QLatin1String("</File>\n");
    }
    out += QLatin1String("  </IncrementalDependencies>\n");
    out += QLatin1String("</DatabaseBackup>\n");
    // The text is encoded only here, which makes the bytes agree with the UTF-8 named in the first
    // line.
    return out.toUtf8();
}

// Hashes the record address to agree with operator==. A setter that detaches an entry from its
// copies changes its hash, so it no longer finds a key stored from it earlier.
uint qHash(const CBackupEntry &entry, uint seed)
{
    return qHash(entry.dataAddress(), seed);
}
