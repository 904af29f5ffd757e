/*
 * Holds rows of a settings table as implicitly shared values and loads lists of them with a bound
 * query. A row is reached through typed accessors or by column name, and setProperty goes through
 * the typed setters. Copies share one data block until a setter writes to one of them.
 */
#include "inisettingsentry.h"

#include <QSqlError>
#include <QSqlQuery>

class IniSettingsEntryData : public QSharedData
{
public:
    QString iniName;
    QString keyName;
    QString value;
};

// Every constructor provides a data block, so the accessors can follow d without a null test.
IniSettingsEntry::IniSettingsEntry() : d(new IniSettingsEntryData) {}

IniSettingsEntry::IniSettingsEntry(const QString &iniName, const QString &keyName, const QString &value)
    : d(new IniSettingsEntryData)
{
    d->iniName = iniName;
    d->keyName = keyName;
    d->value = value;
}

// The copy operations and the destructor are defaulted here because QSharedDataPointer needs the
// complete IniSettingsEntryData to clone or delete it; the header only declares that type.
IniSettingsEntry::IniSettingsEntry(const IniSettingsEntry &other) = default;
IniSettingsEntry &IniSettingsEntry::operator=(const IniSettingsEntry &other) = default;
IniSettingsEntry::~IniSettingsEntry() = default;

QString IniSettingsEntry::tableName()
{
    return QStringLiteral("quv_ini_settings");
}

QStringList IniSettingsEntry::properties()
{
    return {QStringLiteral("ini_name"), QStringLiteral("key_name"), QStringLiteral("value")};
}

QVariant IniSettingsEntry::property(const QString &column) const
{
    if (column == QLatin1String("ini_name"))
        return d->iniName;
    if (column == QLatin1String("key_name"))
        return d->keyName;
    if (column == QLatin1String("value"))
        return d->value;
    // An unknown column gives an invalid QVariant, while a known column with empty text gives a
    // valid one holding a string. Names are compared case-sensitively.
    return QVariant();
}

bool IniSettingsEntry::setProperty(const QString &column, const QVariant &value)
{
    if (column == QLatin1String("ini_name"))
        setIniName(value.toString());
    else if (column == QLatin1String("key_name"))
        setKeyName(value.toString());
    else if (column == QLatin1String("value"))
        setValue(value.toString());
    else
        return false;
    return true;
}

QString IniSettingsEntry::iniName() const { return d->iniName; }
// The non-const access through d detaches first, so other copies of the row keep their old text;
// the other setters work the same way.
void IniSettingsEntry::setIniName(const QString &iniName) { d->iniName = iniName; }
QString IniSettingsEntry::keyName() const { return d->keyName; }
void IniSettingsEntry::setKeyName(const QString &keyName) { d->keyName = keyName; }
QString IniSettingsEntry::value() const { return d->value; }
void IniSettingsEntry::setValue(const QString &value) { d->value = value; }

bool IniSettingsEntry::operator==(const IniSettingsEntry &other) const
{
    return d->iniName == other.d->iniName && d->keyName == other.d->keyName && d->value == other.d->value;
}

bool IniSettingsEntryList::select(const QSqlDatabase &db, const QString &iniName,
                                  const QStringList &keyPatterns, QString *error)
{
    clear();
    QString sql = QStringLiteral("select ini_name, key_name, value from %1 where ini_name = ?")
                      .arg(IniSettingsEntry::tableName());
    if (!keyPatterns.isEmpty()) {
        QStringList likes;
        for (int i = 0; i < keyPatterns.size(); ++i)
            likes << QStringLiteral("key_name like ?");
        // Two patterns give " and (key_name like ? or key_name like ?)". The parentheses matter:
        // "and" binds tighter than "or", so without them the second pattern would also match rows
        // of other inis.
        sql += QStringLiteral(" and (") + likes.join(QStringLiteral(" or ")) + QLatin1Char(')');
    }
    sql += QStringLiteral(" order by key_name");

    QSqlQuery query(db);
    bool ok = query.prepare(sql);
    if (ok) {
        // Binding is by position: the ini name comes first, then the patterns in the order their
        // placeholders were added.
        query.addBindValue(iniName);
        for (const QString &pattern : keyPatterns)
            query.addBindValue(pattern);
        ok = query.exec();
    }
    if (!ok) {
        if (error)
            *error = query.lastError().text();
        return false;
    }
    while (query.next())
        append(IniSettingsEntry(query.value(0).toString(), query.value(1).toString(), query.value(2).toString()));
    return true;
}
