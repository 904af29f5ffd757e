/*
 * Tests the row object for stored script projects and the list that holds such rows. A sample row
 * from filledRow() is sent through the binary stream and through a real database table and must
 * come back with the same stored values. Other tests pin down access by column name, the settings
 * JSON, the enciphered archive, equality, and list access by name and by index. Truncated or
 * unknown streams must be refused without touching the row.
 */
#include "database.h"
#include "databaseentry.h"
#include "dbfixture.h"
#include "json.h"
#include "scriptprojectentry.h"
#include "scriptprojectentrylist.h"
#include "simpleexception.h"

#include <QDataStream>
#include <QSqlError>
#include <QSqlQuery>
#include <QtTest>

namespace {

ScriptProjectEntry filledRow()
{
    ScriptProjectEntry row;
    row.set_id(7);
    row.set_name("crm");
    // Gives 9, the number rowsFromDatabase expects back.
    row.set_flags(1 | 8);
    row.set_load_flags(3);
    row.set_project("PK archive bytes");
    row.set_nodes("nodes");
    row.set_authorizations("<Authorizations/>");
    row.set_project_version("2.4.1");
    // Whole seconds only, so a timestamp column that drops fractions still compares equal.
    row.set_imported_on(QDateTime(QDate(2024, 3, 1), QTime(10, 0, 1)));
    row.set_imported_by("anna");
    row.set_activated_on(QDateTime(QDate(2024, 3, 2), QTime(11, 30)));
    row.set_activated_by("ben");
    // The name and version are set before this, so both are known when the stored JSON gets its
    // __name__ and __project_version__ entries.
    row.set_settings({{"colour", "red"}});
    row.set_owner("company-1");
    return row;
}

// The stream form as an older writer produced it: format 1 has no owner.
QByteArray formatOneStream(const ScriptProjectEntry &row)
{
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    // The order is the stream layout: Qt stream version, format number, then the fields, with the
    // archive in its enciphered form. The two header numbers take four bytes each, which the cut
    // positions in refusedStreams_data rely on.
    out << qint32(out.version()) << qint32(1) << qint32(row.id()) << row.name() << qint32(row.flags())
        << qint32(row.load_flags()) << row.projectEncrypted() << row.nodes() << row.authorizations()
        << row.project_version() << row.imported_on() << row.imported_by() << row.activated_on()
        << row.activated_by() << row.project_settings();
    return bytes;
}

// Leaves out owner, which format 1 lacks, and flag, which is not streamed; callers check those
// themselves. A failing QCOMPARE returns from this helper only, so the calling test is marked as
// failed but runs on.
void compareStored(const ScriptProjectEntry &a, const ScriptProjectEntry &b)
{
    QCOMPARE(a.id(), b.id());
    QCOMPARE(a.name(), b.name());
    QCOMPARE(a.flags(), b.flags());
    QCOMPARE(a.load_flags(), b.load_flags());
    QCOMPARE(a.projectEncrypted(), b.projectEncrypted());
    QCOMPARE(a.nodes(), b.nodes());
    QCOMPARE(a.authorizations(), b.authorizations());
    QCOMPARE(a.project_version(), b.project_version());
    QCOMPARE(a.imported_on(), b.imported_on());
    QCOMPARE(a.imported_by(), b.imported_by());
    QCOMPARE(a.activated_on(), b.activated_on());
    QCOMPARE(a.activated_by(), b.activated_by());
    QCOMPARE(a.project_settings(), b.project_settings());
}

} // namespace

class tst_ScriptProjectEntry : public QObject
{
    Q_OBJECT

private slots:
    void defaults();
    void columns_data();
    void columns();
    void projectTypeToFlag_data();
    void projectTypeToFlag();
    void settingsCarryNameAndVersion();
    void archiveIsStoredEnciphered();
    void streamRoundTrip();
    void formatOneKeepsOwner();
    void refusedStreams_data();
    void refusedStreams();
    void sharingAndEquality();
    void listSearches();
    void listIndexes();
    void rowsFromDatabase_data();
    void rowsFromDatabase();
};

void tst_ScriptProjectEntry::defaults()
{
    const ScriptProjectEntry row;
    // The default has the low 16 bits set. It differs from the -1 that a null column gives.
    QCOMPARE(row.load_flags(), 0xffff);
    QCOMPARE(row.id(), 0);
    QVERIFY(row.name().isEmpty());
    QVERIFY(row.settings().isEmpty());
    QVERIFY(!row.imported_on().isValid());
    QCOMPARE(row.tableName(), QString("quv_script_projects"));
}

void tst_ScriptProjectEntry::columns_data()
{
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<QVariant>("readBack");

    // Text is converted to the type of the column: "12" is read back as the number 12.
    QTest::newRow("id") << QByteArray("id") << QVariant("12") << true << QVariant(12);
    QTest::newRow("name") << QByteArray("name") << QVariant("crm") << true << QVariant("crm");
    QTest::newRow("null load_flags") << QByteArray("load_flags") << QVariant(QVariant::Int) << true << QVariant(-1);
    QTest::newRow("load_flags") << QByteArray("load_flags") << QVariant(6) << true << QVariant(6);
    // Access by column name takes the archive bytes as they are stored. Enciphering belongs to
    // set_project(), so a value from the database is not enciphered twice.
    QTest::newRow("project kept as given") << QByteArray("project") << QVariant(QByteArray("enc"))
                                           << true << QVariant(QByteArray("enc"));
    // The column called "settings" feeds nodes(). The map returned by settings() has its own
    // column, project_settings.
    QTest::newRow("settings is the nodes blob") << QByteArray("settings") << QVariant(QByteArray("n"))
                                                << true << QVariant(QByteArray("n"));
    QTest::newRow("owner") << QByteArray("owner") << QVariant("c1") << true << QVariant("c1");
    // Column names are matched with case; an unknown one is refused on writing and gives an
    // invalid QVariant on reading.
    QTest::newRow("unknown") << QByteArray("Name") << QVariant("x") << false << QVariant();
}

void tst_ScriptProjectEntry::columns()
{
    QFETCH(QByteArray, key);
    QFETCH(QVariant, value);
    QFETCH(bool, accepted);
    QFETCH(QVariant, readBack);

    ScriptProjectEntry row;
    QCOMPARE(row.setProperty(key.constData(), value), accepted);
    const QVariant got = row.property(key.constData());
    QCOMPARE(got.isValid(), readBack.isValid());
    if (readBack.isValid())
        QCOMPARE(got, readBack);
    if (key == "settings") {
        QCOMPARE(row.nodes(), QByteArray("n"));
        QVERIFY(row.settings().isEmpty());
    }
}

void tst_ScriptProjectEntry::projectTypeToFlag_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<int>("flag");
    // Project types and row flags are separate numberings. Plugin, for example, is type 32 in the
    // descriptor tests but flag 8 here, and both ClientScript and Form map to 0.
    QTest::newRow("ClientScript") << int(ScriptProject::ClientScript) << 0;
    QTest::newRow("AutomationScript") << int(ScriptProject::AutomationScript) << 2;
    QTest::newRow("Form") << int(ScriptProject::Form) << 0;
    QTest::newRow("Plugin") << int(ScriptProject::Plugin) << 8;
    QTest::newRow("Library") << int(ScriptProject::Library) << 64;
    QTest::newRow("ArchivePlugin") << int(ScriptProject::ArchivePlugin) << 128;
    QTest::newRow("MessagingPlugin") << int(ScriptProject::MessagingPlugin) << 1024;
}

void tst_ScriptProjectEntry::projectTypeToFlag()
{
    QFETCH(int, type);
    QFETCH(int, flag);
    QCOMPARE(ScriptProjectEntry::ProjectTypeToFlag(ScriptProject::ProjectType(type)), flag);
}

void tst_ScriptProjectEntry::settingsCarryNameAndVersion()
{
    ScriptProjectEntry row;
    row.set_name("crm");
    row.set_project_version("3");
    // Even an empty map produces stored JSON with the two reserved keys, while settings() still
    // returns just what the caller passed.
    row.set_settings(QVariantMap());
    QVERIFY(row.settings().isEmpty());
    const QVariantMap stored = JSon::read(row.project_settings()).toMap();
    QCOMPARE(stored.keys(), QStringList({"__name__", "__project_version__"}));
    QCOMPARE(stored.value("__name__").toString(), QString("crm"));

    // The caller's own "__name__" is visible until the stored JSON is read back. In that JSON the
    // row's name has replaced it, so "caller" turns into "crm" while "a" is kept.
    row.set_settings({{"__name__", "caller"}, {"a", 1}});
    QCOMPARE(row.settings().value("__name__").toString(), QString("caller"));
    row.set_project_settings(row.project_settings());
    QCOMPARE(row.settings().value("__name__").toString(), QString("crm"));
    QCOMPARE(row.settings().value("a").toInt(), 1);

    // Valid JSON that is not an object gives empty settings, but the bytes are kept unchanged.
    row.set_project_settings("[1, 2]");
    QVERIFY(row.settings().isEmpty());
    QCOMPARE(row.project_settings(), QByteArray("[1, 2]"));
}

void tst_ScriptProjectEntry::archiveIsStoredEnciphered()
{
    ScriptProjectEntry row;
    row.set_project("PK\x03\x04 plain archive");
    // The readable part of the archive must not occur in the stored bytes, while project() returns
    // it in full.
    QVERIFY(!row.projectEncrypted().contains("plain archive"));
    QCOMPARE(row.project(), QByteArray("PK\x03\x04 plain archive"));
}

void tst_ScriptProjectEntry::streamRoundTrip()
{
    const ScriptProjectEntry row = filledRow();
    ScriptProjectEntry read;
    // This value is not part of the stream, so it has to survive the read.
    read.setFlag(5);
    QVERIFY(read.deserialize(row.serialize()));
    compareStored(read, row);
    QCOMPARE(read.owner(), QString("company-1"));
    QCOMPARE(read.settings().value("colour").toString(), QString("red"));
    // The settings were parsed from the stored JSON, so the reserved name entry is now among them.
    QCOMPARE(read.settings().value("__name__").toString(), QString("crm"));
    QCOMPARE(read.flag(), 5);
}

void tst_ScriptProjectEntry::formatOneKeepsOwner()
{
    const ScriptProjectEntry row = filledRow();
    ScriptProjectEntry read;
    // Format 1 says nothing about the owner, so the value already in the row stays.
    read.set_owner("kept");
    QVERIFY(read.deserialize(formatOneStream(row)));
    compareStored(read, row);
    QCOMPARE(read.owner(), QString("kept"));
}

void tst_ScriptProjectEntry::refusedStreams_data()
{
    QTest::addColumn<QByteArray>("bytes");
    const QByteArray full = filledRow().serialize();
    QByteArray unknown;
    {
        // A valid stream version followed by format 3, so the format number alone is reason to
        // refuse.
        QDataStream out(&unknown, QIODevice::WriteOnly);
        out << qint32(out.version()) << qint32(3) << qint32(1);
    }
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("unknown format") << unknown;
    // Eight bytes are the stream version and the format number, with no fields after them.
    QTest::newRow("header only") << full.left(8);
    // Sixteen bytes cover the two header numbers, the id and the four-byte length of the name, but
    // none of its characters.
    QTest::newRow("cut in the name") << full.left(16);
    // Bytes 4 to 7 hold the format number, stored with the high byte first. Changing it to 2
    // announces an owner that the format 1 data does not contain. The length 4 is needed because
    // the literal starts with zero bytes.
    QTest::newRow("cut before the owner") << formatOneStream(filledRow()).replace(4, 4, QByteArray("\0\0\0\2", 4));
    QTest::newRow("last byte missing") << full.left(full.size() - 1);
    // The last three bytes belong to the settings JSON, the final field of format 1.
    QTest::newRow("cut in a format 1 stream") << formatOneStream(filledRow()).chopped(3);
}

void tst_ScriptProjectEntry::refusedStreams()
{
    QFETCH(QByteArray, bytes);
    ScriptProjectEntry row;
    row.set_name("before");
    row.set_owner("owner");
    // A refused stream must leave the row exactly as it was, so fields may only be taken over once
    // the whole stream has been read.
    QVERIFY(!row.deserialize(bytes));
    QCOMPARE(row.name(), QString("before"));
    QCOMPARE(row.owner(), QString("owner"));
    QCOMPARE(row.load_flags(), 0xffff);
}

void tst_ScriptProjectEntry::sharingAndEquality()
{
    ScriptProjectEntry a;
    a.set_name("x");
    ScriptProjectEntry b = a;
    // An untouched copy equals its source and has to hash alike. Changing the copy separates the
    // two and leaves the source as it was.
    QVERIFY(a == b);
    QCOMPARE(qHash(a), qHash(b));
    b.set_name("y");
    QVERIFY(!(a == b));
    QCOMPARE(a.name(), QString("x"));

    ScriptProjectEntry c;
    c.set_name("x");
    // Equal field values are not enough: c has the same name as a but was built on its own, so it
    // does not compare equal.
    QVERIFY(!(a == c));
}

void tst_ScriptProjectEntry::listSearches()
{
    ScriptProjectEntry a, b, c;
    a.set_name("crm");
    a.set_id(1);
    b.set_name("CRM");
    c.set_name("crm");
    c.set_id(3);
    ScriptProjectEntryList list(QList<ScriptProjectEntry>{a, b, c});
    QCOMPARE(list.names(), QStringList({"crm", "CRM", "crm"}));

    bool found = false;
    // Names are matched with case and the first match wins, so this is row 1 and not row 3.
    QCOMPARE(list.find("crm", &found).id(), 1);
    QVERIFY(found);
    const ScriptProjectEntry missing = list.find("Crm", &found);
    QVERIFY(!found);
    QCOMPARE(missing.load_flags(), 0xffff);

    QVERIFY(list.findRef("CRM", &found) == list.at(1));
    QVERIFY(found);
    ScriptProjectEntry &nullRow = list.findRef("none", &found);
    QVERIFY(!found);
    // Every miss refers to the same null row, so its address does not depend on the name asked
    // for.
    QVERIFY(&nullRow == &list.findRef("other"));

    // Only the first match goes; the second "crm", with id 3, moves up to index 1.
    list.remove("crm");
    QCOMPARE(list.names(), QStringList({"CRM", "crm"}));
    QCOMPARE(list.at(1).id(), 3);
    list.remove("none");
    QCOMPARE(list.getCount(), 2);
}

void tst_ScriptProjectEntry::listIndexes()
{
    ScriptProjectEntryList list;
    // The calls go through the base interface, which knows nothing of the row type, hence the
    // casts on what it returns.
    CLightList &base = list;
    // createObject() puts a new row into the list and returns a pointer to it, so naming it here
    // changes the row at index 0.
    static_cast<ScriptProjectEntry *>(base.createObject())->set_name("one");
    base.appendObject(list.at(0));
    QCOMPARE(base.getCount(), 2);
    QVERIFY(list.at(0) == list.at(1));

    // With two rows the valid indexes are 0 and 1. Removing outside that range does nothing, while
    // getObject() throws.
    base.removeObject(-1);
    base.removeObject(2);
    QCOMPARE(base.getCount(), 2);

    QVERIFY_EXCEPTION_THROWN(base.getObject(2), SimpleException);
    // The cast selects the const overload, which has to check its index as well.
    QVERIFY_EXCEPTION_THROWN(static_cast<const CLightList &>(base).getObject(-1), SimpleException);
    QCOMPARE(static_cast<const ScriptProjectEntry *>(base.getObject(1))->name(), QString("one"));

    // clone() and newList() hand over lists that the caller must delete.
    QScopedPointer<CLightList> copy(base.clone());
    QCOMPARE(copy->getCount(), 2);
    QVERIFY(*static_cast<const ScriptProjectEntry *>(copy->getObject(0)) == list.at(0));
    QScopedPointer<CLightList> empty(base.newList());
    QCOMPARE(empty->getCount(), 0);
    base.clearList();
    QCOMPARE(base.getCount(), 0);
}

void tst_ScriptProjectEntry::rowsFromDatabase_data()
{
    QuvTest::addEngineRows();
}

void tst_ScriptProjectEntry::rowsFromDatabase()
{
    // The table is prepared over the fixture's own connection; the rows are then read over one
    // that Database::open makes.
    QUV_TEST_DATABASE(fixture);
    const QString blob = QuvTest::blobType(fixture.engine());
    QSqlDatabase check = fixture.checkConnection();
    QSqlQuery q(check);
    // The single arg() call fills in all the %1 places, so the four binary columns get the blob
    // type of the engine under test.
    QVERIFY2(q.exec(QString("create table quv_script_projects (id integer primary key, name varchar(255),"
                            " flags integer, load_flags integer, project %1, settings %1, authorizations %1,"
                            " project_version varchar(64), imported_on timestamp, imported_by varchar(255),"
                            " activated_on timestamp, activated_by varchar(255), project_settings %1,"
                            " owner varchar(64))").arg(blob)),
             qPrintable(q.lastError().text()));

    const ScriptProjectEntry source = filledRow();
    q.prepare("insert into quv_script_projects (id, name, flags, load_flags, project, project_version,"
              " imported_on, project_settings, owner) values (?, ?, ?, ?, ?, ?, ?, ?, ?)");
    q.addBindValue(1);
    q.addBindValue(source.name());
    q.addBindValue(source.flags());
    // A null load_flags must arrive as -1, neither 0 nor the default 0xffff.
    q.addBindValue(QVariant(QVariant::Int));
    // The column holds enciphered bytes, and the plain archive is expected from row.project()
    // below.
    q.addBindValue(source.projectEncrypted());
    q.addBindValue(source.project_version());
    q.addBindValue(source.imported_on());
    q.addBindValue(source.project_settings());
    q.addBindValue(source.owner());
    QVERIFY2(q.exec(), qPrintable(q.lastError().text()));

    bool opened = false;
    QSqlDatabase db = Database::open(fixture.url(), &opened);
    QVERIFY2(opened, qPrintable(Database::lastError()));
    ScriptProjectEntryList list;
    QVERIFY2(DatabaseEntry::findEntries(db, "quv_script_projects", CCriteria(), &list),
             qPrintable(DatabaseEntry::lastError()));
    Database::close(db);
    // The connection is closed by now; the rows in the list must keep their values without it.
    QCOMPARE(list.getCount(), 1);
    const ScriptProjectEntry row = list.at(0);
    QCOMPARE(row.name(), QString("crm"));
    QCOMPARE(row.load_flags(), -1);
    QCOMPARE(row.flags(), 9);
    QCOMPARE(row.project(), QByteArray("PK archive bytes"));
    QCOMPARE(row.imported_on(), source.imported_on());
    QCOMPARE(row.owner(), QString("company-1"));
    QCOMPARE(row.settings().value("colour").toString(), QString("red"));
}

QTEST_GUILESS_MAIN(tst_ScriptProjectEntry)
#include "tst_scriptprojectentry.moc"
