/*
 * Checks how a messaging processor handles its files on disk: creating folders, choosing names,
 * storing documents, moving them and picking up after an interrupted run. The tests work on a
 * fresh temporary root, call the processor directly and then compare the files left behind, the
 * errors reported and the outbox signals. Documents wait in queue, inbox, outbox or mail, go
 * through a "temp" folder while being worked on and end in "backup" or "error"; most checks make
 * sure that no step on this way loses, doubles or misplaces a file. Tables drive many of the
 * tests, so a new case is often just a new row.
 */
#include "appdatadir.h"
#include "cplugincommand.h"
#include "cpluginresult.h"
#include "filesizelimit.h"
#include "messagingprocessor.h"

#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <unistd.h>

namespace {

// Creates the parent folders too, so a test can name a deep path at once. The file is closed when
// the function returns, which makes the bytes visible to the code under test.
void writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    QVERIFY2(f.open(QIODevice::WriteOnly), qPrintable(path));
    f.write(bytes);
}

// The marker keeps a missing file from passing for an empty one, which matters in tests that
// compare empty files.
QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<unreadable>");
}

// Every file below `root`, relative to it, sorted.
QStringList filesBelow(const QString &root)
{
    QStringList files;
    // Hidden files are listed so that a stray one cannot go unnoticed. Links to folders are not
    // followed, so files reached only through a link are not counted a second time.
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext())
        files << QDir(root).relativeFilePath(it.next());
    // The iterator promises no order; sorting makes the list comparable with a fixed one.
    files.sort();
    return files;
}

// A processor on a fresh messaging root that records what it reports.
struct Folders
{
    QTemporaryDir tmp;
    MessagingProcessor processor;
    QList<QPair<int, QString>> reports;
    QStringList outboxSignals;

    Folders()
    {
        // Only tells the processor where its root is; nothing is created yet, which
        // messagesDirCreatesRoot relies on.
        processor.setMessagingFolder(root());
        QObject::connect(&processor, &MessagingProcessor::serviceMessage,
                         [this](ServiceError::ErrorType type, const QString &text) { reports.append({type, text}); });
        QObject::connect(&processor, &MessagingProcessor::outboxChanged,
                         [this](const QString &user) { outboxSignals << user; });
        // The stored statuses start an outbox run; as for a user who is not listening, it
        // leaves them where they were written.
        QObject::connect(&processor, &MessagingProcessor::sendResponse,
                         [](const QString &, const QByteArray &, int &status) { status = 1; });
    }
    // Three levels that do not exist at first, so the processor has to create the whole path. The
    // levels above the root also leave room inside the temporary folder to catch a file that
    // escapes from it.
    QString root() const { return tmp.filePath(QStringLiteral("m/e/s")); }
    QString path(const QString &relative) const { return root() + QLatin1Char('/') + relative; }
};

// The same command name serves all the writers, since only the parameters decide the file's name
// and folder.
CPluginCommand command(const QVariantMap &parameters)
{
    CPluginCommand c;
    c.setCommand(QStringLiteral("sendActionMessage"));
    for (auto it = parameters.begin(); it != parameters.end(); ++it)
        c.addParameter(it.key(), it.value());
    return c;
}

CPluginResult status(const QVariantMap &values)
{
    CPluginResult r;
    for (auto it = values.begin(); it != values.end(); ++it)
        r.addResult(it.key(), it.value());
    return r;
}

// Names the four ways of storing a document, so that the tables can choose one per row and store()
// can call it.
enum Writer { Queue, Inbox, Outbox, Status };

bool store(MessagingProcessor &p, Writer writer, const QVariantMap &values)
{
    switch (writer) {
    case Queue: return p.queueMessageCommand(command(values));
    case Inbox: return p.saveMessageCommand(command(values));
    case Outbox: return p.storeMessage(command(values));
    case Status: return p.storeEmailStatus(status(values), true);
    }
    return false;
}

} // namespace

// Lets the type be used as a column of test data. It has to stand at global scope, outside the
// unnamed namespace.
Q_DECLARE_METATYPE(Writer)

class TestFolders : public QObject
{
    Q_OBJECT

private slots:
    void messagesDirCreatesRoot();
    void defaultRootUnderAppData();
    void folderThatCannotBeCreated_data();
    void folderThatCannotBeCreated();
    void uniqueNames();
    void move_data();
    void move();
    void unreadableTargetCountsAsDifferent();
    void moveOntoItself_data();
    void moveOntoItself();
    void writers_data();
    void writers();
    void refusedIds_data();
    void refusedIds();
    void failedWriteIsReported();
    void restoreEveryTempFolder();
    void runMove_data();
    void runMove();
    void restoreFinishesCutShortMoves_data();
    void restoreFinishesCutShortMoves();
};

void TestFolders::messagesDirCreatesRoot()
{
    Folders f;
    // Setting the folder must not create it; that happens only when messagesDir() asks for it.
    QVERIFY(!QFileInfo::exists(f.root()));
    bool ok = false;
    const QDir root = f.processor.messagesDir(QString(), &ok);
    QVERIFY(ok);
    QCOMPARE(root.path(), f.root());
    QVERIFY(QFileInfo(f.root()).isDir());
    const QDir sub = f.processor.messagesDir(QStringLiteral("outbox/u1"), &ok);
    QVERIFY(ok);
    QCOMPARE(sub.path(), f.path("outbox/u1"));
    QVERIFY(QFileInfo(sub.path()).isDir());
    QVERIFY(f.reports.isEmpty());
}

// Covers a processor that was never given a folder: it falls back to one below the user's data
// folder, which the variable redirects into a temporary home.
void TestFolders::defaultRootUnderAppData()
{
    QTemporaryDir home;
    qputenv("XDG_DATA_HOME", home.path().toUtf8());
    const QString data = appDataDir();
    // Stops the test before anything is stored if the redirection did not take effect, so it
    // cannot write into the real user's data.
    QVERIFY2(data.startsWith(home.path() + "/"), qPrintable(data));

    MessagingProcessor processor;
    QVERIFY(processor.saveMessageCommand(command({{"uid", "u"}})));
    const QString root = data + "/Automation/Messages";
    QCOMPARE(processor.messagesDir().path(), root);
    QVERIFY(QFileInfo::exists(root + "/inbox/u.xml"));
    qunsetenv("XDG_DATA_HOME");
}

// In each row a plain file occupies a name that has to be a folder: the folder itself, its parent
// or the user's own folder.
void TestFolders::folderThatCannotBeCreated_data()
{
    QTest::addColumn<QString>("plainFile");
    QTest::addColumn<QString>("subPath");
    QTest::newRow("inbox is a file") << "inbox" << "inbox";
    QTest::newRow("outbox is a file") << "outbox" << "outbox/u1";
    QTest::newRow("user folder is a file") << "outbox/u1" << "outbox/u1";
}

void TestFolders::folderThatCannotBeCreated()
{
    QFETCH(QString, plainFile);
    QFETCH(QString, subPath);
    Folders f;
    writeFile(f.path(plainFile), "in the way");

    bool ok = true;
    const QDir dir = f.processor.messagesDir(subPath, &ok);
    QVERIFY(!ok);
    // Never the parent in its place: work meant for it would land one level up.
    QCOMPARE(dir.path(), f.path(subPath));
    QCOMPARE(f.reports.size(), 1);
    QCOMPARE(f.reports.first().first, int(ServiceError::WriteToFileFailed));

    // The writer is chosen to need the folder in question: storeMessage() with receiver u1 writes
    // to outbox/u1.
    const bool written = subPath == "inbox" ? f.processor.saveMessageCommand(command({{"uid", "u"}}))
                                            : f.processor.storeMessage(command({{"uid", "u"}, {"receiverUserId", "u1"}}));
    QVERIFY(!written);
    // One report for each failed call: the first from messagesDir(), the second from the store.
    QCOMPARE(f.reports.size(), 2);
    // The blocking file is still the only one and unchanged, so the store neither replaced it nor
    // went elsewhere.
    QCOMPARE(filesBelow(f.root()), QStringList{plainFile});
    QCOMPARE(readFile(f.path(plainFile)), QByteArray("in the way"));

    // The same for a processing folder of a run.
    writeFile(f.path("mail/temp"), "in the way");
    const QDir temp = MessagingProcessor::subdir(QDir(f.path("mail")), QStringLiteral("temp"), &ok);
    QVERIFY(!ok);
    QCOMPARE(temp.path(), f.path("mail/temp"));
    // The blocked "temp" must not affect its neighbour, which is created as usual.
    const QDir backup = MessagingProcessor::subdir(QDir(f.path("mail")), QStringLiteral("backup"), &ok);
    QVERIFY(ok);
    QVERIFY(QFileInfo(backup.path()).isDir());
    // An empty name means the folder itself.
    QCOMPARE(MessagingProcessor::subdir(backup, QString(), &ok).path(), backup.path());
}

void TestFolders::uniqueNames()
{
    QTemporaryDir tmp;
    const QDir dir(tmp.path());
    QStringList names;
    // The name is chosen by what exists on disk, not by a counter, so each round has to write its
    // file before the next call: u.xml, then u_1.xml, then u_2.xml.
    for (int i = 0; i < 3; ++i) {
        names << MessagingProcessor::uniqueName(dir, QStringLiteral("u"), QStringLiteral("xml"));
        writeFile(dir.filePath(names.last()), "x");
    }
    QCOMPARE(names, (QStringList{"u.xml", "u_1.xml", "u_2.xml"}));
    // Hidden entries and folders are taken as well.
    writeFile(dir.filePath(".h.xml"), "x");
    QCOMPARE(MessagingProcessor::uniqueName(dir, QStringLiteral(".h"), QStringLiteral("xml")), QStringLiteral(".h_1.xml"));
    QVERIFY(dir.mkdir("d.xml"));
    QCOMPARE(MessagingProcessor::uniqueName(dir, QStringLiteral("d"), QStringLiteral("xml")), QStringLiteral("d_1.xml"));
}

void TestFolders::move_data()
{
    QTest::addColumn<QString>("target");
    QTest::addColumn<QByteArray>("sourceBytes");
    QTest::addColumn<QByteArray>("targetBytes");   // null: no target file
    QTest::addColumn<QStringList>("after");         // files of the target folder afterwards

    // Equal in size and in all but the last of 5000 bytes, so a comparison that stopped at the
    // size or at the beginning would take the files for copies and drop one of them.
    const QByteArray big(5000, 'a');
    QByteArray bigOther = big;
    bigOther[4999] = 'b';
    QTest::newRow("no target") << "t.xml" << QByteArray("new") << QByteArray() << QStringList{"t.xml"};
    QTest::newRow("identical target") << "t.xml" << QByteArray("same") << QByteArray("same") << QStringList{"t.xml"};
    QTest::newRow("different target") << "t.xml" << QByteArray("new") << QByteArray("old")
                                       << QStringList{"t.xml", "t_1.xml"};
    QTest::newRow("different in the second block") << "t.xml" << big << bigOther << QStringList{"t.xml", "t_1.xml"};
    QTest::newRow("same size, differs") << "t.xml" << QByteArray("abc") << QByteArray("abd")
                                        << QStringList{"t.xml", "t_1.xml"};
    // An empty QByteArray is not a null one: here the target file exists with no bytes, while the
    // "no target" row has none at all.
    QTest::newRow("two empty files") << "t.xml" << QByteArray("") << QByteArray("") << QStringList{"t.xml"};
    QTest::newRow("empty onto non-empty") << "t.xml" << QByteArray("") << QByteArray("x")
                                          << QStringList{"t.xml", "t_1.xml"};
    // The number goes in at the first dot, so the old a.b.xml is set aside as a_1.xml, not as
    // a.b_1.xml.
    QTest::newRow("two dots") << "a.b.xml" << QByteArray("new") << QByteArray("old")
                              << QStringList{"a.b.xml", "a_1.xml"};
}

void TestFolders::move()
{
    QFETCH(QString, target);
    QFETCH(QByteArray, sourceBytes);
    QFETCH(QByteArray, targetBytes);
    QFETCH(QStringList, after);
    Folders f;
    const QString source = f.path("mail/temp/s.xml");
    writeFile(source, sourceBytes);
    const QString to = f.path("mail/" + target);
    if (!targetBytes.isNull())
        writeFile(to, targetBytes);

    // The moved file gets the wanted name even when it is taken. With "new" moved onto "old",
    // t.xml holds "new" afterwards and the earlier file lives on as t_1.xml; only an identical
    // file is not kept twice.
    QCOMPARE(f.processor.move(source, to), to);
    QVERIFY(!QFileInfo::exists(source));
    QCOMPARE(QDir(f.path("mail")).entryList(QDir::Files, QDir::Name), after);
    QCOMPARE(readFile(to), sourceBytes);
    // A second file in the list is the one set aside, and it must still hold the old bytes.
    if (after.size() > 1)
        QCOMPARE(readFile(f.path("mail/" + after.at(1))), targetBytes);
}

void TestFolders::unreadableTargetCountsAsDifferent()
{
    Folders f;
    writeFile(f.path("mail/temp/s.xml"), "new");
    // The target's name belongs to a folder with something in it, which cannot be read as a file
    // to compare. It counts as different and is set aside whole, contents included.
    QVERIFY(QDir().mkpath(f.path("mail/t.xml/inside")));
    QCOMPARE(f.processor.move(f.path("mail/temp/s.xml"), f.path("mail/t.xml")), f.path("mail/t.xml"));
    QCOMPARE(readFile(f.path("mail/t.xml")), QByteArray("new"));
    QVERIFY(QFileInfo(f.path("mail/t_1.xml/inside")).isDir());
}

// Three ways to write the path of one and the same file; comparing the texts would recognise only
// the first.
void TestFolders::moveOntoItself_data()
{
    QTest::addColumn<QString>("spelling");
    QTest::newRow("same path") << "mail/x.xml";
    QTest::newRow("other spelling") << "mail/temp/../x.xml";
    QTest::newRow("through a link") << "link/x.xml";
}

void TestFolders::moveOntoItself()
{
    QFETCH(QString, spelling);
    Folders f;
    writeFile(f.path("mail/x.xml"), "the only copy");
    // The folder must exist for the spelling mail/temp/../x.xml to resolve.
    QDir().mkpath(f.path("mail/temp"));
    QVERIFY(QFile::link(f.path("mail"), f.path("link")));

    // The empty answer means that nothing was moved. Taking the file for an identical copy of
    // itself and removing one of the two would delete the only one there is.
    QCOMPARE(f.processor.move(f.path("mail/x.xml"), f.path(spelling)), QString());
    QCOMPARE(readFile(f.path("mail/x.xml")), QByteArray("the only copy"));
    QCOMPARE(QDir(f.path("mail")).entryList(QDir::Files), QStringList{"x.xml"});
}

// Each row gives the names expected for two documents stored under the same id. A star stands for
// the generated part of a name made without an id, which differs between the two.
void TestFolders::writers_data()
{
    QTest::addColumn<Writer>("writer");
    QTest::addColumn<QVariantMap>("values");
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("second");

    QTest::newRow("queue") << Queue << QVariantMap{{"uid", "u"}} << "queue/u.xml" << "queue/u_1.xml";
    QTest::newRow("inbox") << Inbox << QVariantMap{{"uid", "u"}} << "inbox/u.xml" << "inbox/u_1.xml";
    QTest::newRow("inbox, number uid") << Inbox << QVariantMap{{"uid", 17}} << "inbox/17.xml" << "inbox/17_1.xml";
    // In the outbox commands get the prefix "cmd_" and statuses do not, so both can share a user's
    // folder. A numeric uid is turned into text: 17 gives cmd_17.xml.
    QTest::newRow("message") << Outbox << QVariantMap{{"uid", 17}, {"receiverUserId", "r1"}}
                             << "outbox/r1/cmd_17.xml" << "outbox/r1/cmd_17_1.xml";
    QTest::newRow("message without receiver") << Outbox << QVariantMap{{"uid", "a"}} << "outbox/cmd_a.xml"
                                              << "outbox/cmd_a_1.xml";
    QTest::newRow("status") << Status << QVariantMap{{"msgid", "m"}, {"senderUserId", "s1"}} << "outbox/s1/m.xml"
                            << "outbox/s1/m_1.xml";
    QTest::newRow("status without sender") << Status << QVariantMap{{"msgid", "m"}} << "outbox/m.xml"
                                           << "outbox/m_1.xml";
    // No id at all still gives a name that the runs list.
    QTest::newRow("inbox without uid") << Inbox << QVariantMap{} << "inbox/noid_*.xml" << "inbox/noid_*.xml";
    QTest::newRow("queue, empty uid") << Queue << QVariantMap{{"uid", ""}} << "queue/noid_*.xml" << "queue/noid_*.xml";
    QTest::newRow("message without uid") << Outbox << QVariantMap{{"receiverUserId", "r1"}}
                                         << "outbox/r1/cmd_noid_*.xml" << "outbox/r1/cmd_noid_*.xml";
    QTest::newRow("status without msgid") << Status << QVariantMap{{"senderUserId", "s1"}} << "outbox/s1/noid_*.xml"
                                          << "outbox/s1/noid_*.xml";
}

void TestFolders::writers()
{
    QFETCH(Writer, writer);
    QFETCH(QVariantMap, values);
    QFETCH(QString, first);
    QFETCH(QString, second);
    Folders f;

    // Both documents have the same id and differ only in their text, which later tells which store
    // wrote which file.
    QVariantMap one = values;
    one.insert("text", "first");
    QVariantMap two = values;
    two.insert("text", "second");
    QVERIFY(store(f.processor, writer, one));
    QVERIFY(store(f.processor, writer, two));
    QVERIFY(f.reports.isEmpty());

    const QStringList files = filesBelow(f.root());
    QCOMPARE(files.size(), 2);
    const QRegularExpression firstName(QRegularExpression::wildcardToRegularExpression(first)
                                           .replace("noid_.*", "noid_[0-9a-f]{32}"));
    const QRegularExpression secondName(QRegularExpression::wildcardToRegularExpression(second)
                                            .replace("noid_.*", "noid_[0-9a-f]{32}"));
    // The first file keeps what the first store wrote.
    QString firstFile;
    // The file of the first store is found by its content, because generated names sort in no
    // useful order. The others must match the pattern of the second.
    for (const QString &file : files) {
        const QByteArray bytes = readFile(f.path(file));
        if (bytes.contains(">first<"))
            firstFile = file;
        else
            QVERIFY2(secondName.match(file).hasMatch(), qPrintable(file));
        // The runs pass over hidden names, so a document stored under one would never be worked
        // on.
        QVERIFY2(!QFileInfo(file).fileName().startsWith('.'), qPrintable(file));
    }
    QVERIFY2(firstName.match(firstFile).hasMatch(), qPrintable(files.join(' ')));

    // Only a stored status announces its outbox, once per store and with the sender's id; without
    // a sender that id is an empty text. The other writers must stay silent.
    if (writer == Status)
        QCOMPARE(f.outboxSignals, QStringList({values.value("senderUserId").toString(), values.value("senderUserId").toString()}));
    else
        QVERIFY(f.outboxSignals.isEmpty());
    // What was stored reads back as the document that was stored.
    if (writer == Status) {
        // A status is stored as a result document and the rest as command documents, so each needs
        // its own reader.
        CPluginResult back;
        QVERIFY(back.readFromFile(f.path(firstFile)));
        QCOMPARE(back.value("text").toString(), QStringLiteral("first"));
    } else {
        CPluginCommand back;
        QVERIFY(back.readFromFile(f.path(firstFile)));
        QCOMPARE(back.parameter("text").toString(), QStringLiteral("first"));
    }
}

// Ids become file and folder names, so these rows try what must not get through: separators, dot
// names, control characters, links, hidden names and the names of the outbox's own folders.
void TestFolders::refusedIds_data()
{
    QTest::addColumn<Writer>("writer");
    QTest::addColumn<QVariantMap>("values");

    QTest::newRow("uid with a slash") << Inbox << QVariantMap{{"uid", "../../escaped"}};
    QTest::newRow("uid dot dot") << Queue << QVariantMap{{"uid", ".."}};
    QTest::newRow("uid dot") << Inbox << QVariantMap{{"uid", "."}};
    QTest::newRow("uid with a newline") << Inbox << QVariantMap{{"uid", "a\nb"}};
    // The length is given explicitly; otherwise the text would end at the NUL and be the harmless
    // id "a".
    QTest::newRow("uid with NUL") << Inbox << QVariantMap{{"uid", QString::fromUtf8("a\0b", 3)}};
    QTest::newRow("receiver dot dot") << Outbox << QVariantMap{{"uid", "u"}, {"receiverUserId", ".."}};
    QTest::newRow("receiver with a slash") << Outbox << QVariantMap{{"uid", "u"}, {"receiverUserId", "a/b"}};
    // The name itself looks ordinary. It is refused for where it leads: the test makes it a link
    // to a folder outside the root.
    QTest::newRow("receiver through a link") << Outbox << QVariantMap{{"uid", "u"}, {"receiverUserId", "elsewhere"}};
    QTest::newRow("sender with a tab") << Status << QVariantMap{{"msgid", "m"}, {"senderUserId", "a\tb"}};
    QTest::newRow("msgid with a slash") << Status << QVariantMap{{"msgid", "x/../../y"}, {"senderUserId", "s"}};
    // Hidden names, and the outbox's own folders, are names that no run takes up.
    QTest::newRow("uid with a leading dot") << Inbox << QVariantMap{{"uid", ".hidden"}};
    QTest::newRow("queued uid with a leading dot") << Queue << QVariantMap{{"uid", ".q"}};
    QTest::newRow("receiver with a leading dot") << Outbox << QVariantMap{{"uid", "u"}, {"receiverUserId", ".hid"}};
    QTest::newRow("receiver named temp") << Outbox << QVariantMap{{"uid", "u"}, {"receiverUserId", "temp"}};
    QTest::newRow("sender named backup") << Status << QVariantMap{{"msgid", "m"}, {"senderUserId", "backup"}};
    QTest::newRow("msgid with a leading dot") << Status << QVariantMap{{"msgid", ".m"}, {"senderUserId", "s"}};
}

void TestFolders::refusedIds()
{
    QFETCH(Writer, writer);
    QFETCH(QVariantMap, values);
    Folders f;
    QTemporaryDir outside;
    QVERIFY(QDir().mkpath(f.path("outbox")));
    QVERIFY(QFile::link(outside.path(), f.path("outbox/elsewhere")));

    QVERIFY(!store(f.processor, writer, values));
    QVERIFY(f.outboxSignals.isEmpty());
    // The three checks look at different places: below the root, behind the link, and above the
    // root. For the uid "../../escaped" the last one counts, since from m/e/s/inbox it would lead
    // to m/e/escaped.xml.
    QCOMPARE(filesBelow(f.root()), QStringList());
    QCOMPARE(filesBelow(outside.path()), QStringList());
    QCOMPARE(filesBelow(f.tmp.path()), QStringList());
    // The id checks of the runs take the same function.
    QVERIFY(f.processor.isSafeId(QStringLiteral("u1"), f.path("outbox/u1")));
    QVERIFY(!f.processor.isSafeId(QStringLiteral("elsewhere"), f.path("outbox/elsewhere")));
    QVERIFY(!f.processor.isSafeId(QStringLiteral("x"), f.tmp.filePath("x")));
}

void TestFolders::failedWriteIsReported()
{
    Folders f;
    // The folder is created beforehand, so the failure below comes from writing the file and not
    // from creating its folder.
    QVERIFY(f.processor.messagesDir("inbox").exists());
    bool written = true;
    {
        // The limit holds only within this block, so the later checks and the test's own output
        // run without it. A text of 200 characters cannot fit into 16 bytes.
        QuvTest::FileSizeLimit limit(16);
        written = f.processor.saveMessageCommand(command({{"uid", "u"}, {"text", QString(200, 'x')}}));
    }
    QVERIFY(!written);
    QCOMPARE(f.reports.size(), 1);
    QCOMPARE(f.reports.first().first, int(ServiceError::WriteToFileFailed));
    QVERIFY(!f.reports.first().second.isEmpty());
    // The cut file is not left for a run to take up.
    QCOMPARE(filesBelow(f.root()), QStringList());
}

void TestFolders::restoreEveryTempFolder()
{
    Folders f;
    // Each file holds its own path as content, so the final comparison shows not only that a file
    // came back but that it is the right one. Both the outbox's own "temp" and those of single
    // users are covered.
    const QStringList interrupted{"mail/temp/m.xml", "inbox/temp/i.xml", "queue/temp/q.xml",
                                  "outbox/temp/s.xml", "outbox/u1/temp/c.xml", "outbox/u2/temp/B.xml",
                                  "outbox/u2/temp/a.xml"};
    for (const QString &file : interrupted)
        writeFile(f.path(file), file.toUtf8());
    // What a restore must not touch: finished and failed documents, and entries in "temp" that are
    // hidden or not XML.
    const QStringList leftAlone{"mail/backup/done.xml", "mail/error/bad.xml", "mail/temp/.hidden.xml",
                                "mail/temp/note.txt", "outbox/u1/backup/old.xml"};
    for (const QString &file : leftAlone)
        writeFile(f.path(file), "stays");
    // An identical copy already back in place is kept once.
    writeFile(f.path("inbox/i.xml"), "inbox/temp/i.xml");

    f.processor.restoreTempMessages();

    QStringList expected = leftAlone;
    // The expected place is the path without its "temp" part: outbox/u1/temp/c.xml returns to
    // outbox/u1/c.xml. The copy of inbox/i.xml that was already there adds no second entry.
    for (const QString &file : interrupted)
        expected << QString(file).remove("temp/");
    expected.sort();
    QCOMPARE(filesBelow(f.root()), expected);
    for (const QString &file : interrupted)
        QCOMPARE(readFile(f.path(QString(file).remove("temp/"))), file.toUtf8());
}

// States in which a move can find its target, from a free name to a second name of the very same
// file.
enum Target { FreeName, SecondName, OtherFile, EqualCopy, SameNameTwice, Folder };
Q_DECLARE_METATYPE(Target)

void TestFolders::runMove_data()
{
    QTest::addColumn<Target>("target");
    QTest::addColumn<bool>("moved");
    QTest::newRow("free name") << FreeName << true;
    // What a move stopped between its link and its unlink leaves: the move is finished.
    QTest::newRow("second name of the file") << SecondName << true;
    QTest::newRow("other file of the name") << OtherFile << false;
    QTest::newRow("equal copy of the name") << EqualCopy << false;
    // "temp" a link to the folder: the target is the source's own name. A second name of the
    // file elsewhere must not make it pass for a cut-short move, whose finish would remove it.
    QTest::newRow("the same name reached twice") << SameNameTwice << false;
    QTest::newRow("a folder") << Folder << true;
}

void TestFolders::runMove()
{
    QFETCH(Target, target);
    QFETCH(bool, moved);
    Folders f;
    const QString source = f.path("queue/x.xml");
    QString to = f.path("queue/temp/x.xml");
    if (target == Folder)
        QVERIFY(QDir().mkpath(source));
    else
        writeFile(source, "queued");
    QVERIFY(QDir().mkpath(f.path("queue/temp")));
    // Gives one file a second name, unlike QFile::link(), which makes a symbolic link. This is how
    // the tests rebuild a move that stopped after linking the new name but before removing the old
    // one.
    const auto hardLink = [](const QString &from, const QString &name) {
        return ::link(QFile::encodeName(from).constData(), QFile::encodeName(name).constData()) == 0;
    };
    switch (target) {
    case FreeName:
    case Folder: break;
    // Both names lead to one file, so removing the source completes the move and loses nothing.
    case SecondName: QVERIFY(hardLink(source, to)); break;
    case OtherFile: writeFile(to, "other"); break;
    // Equal bytes are not enough here: it is a different file, so the name is taken and the move
    // is refused. move(), in contrast, settles such a case by keeping one copy.
    case EqualCopy: writeFile(to, "queued"); break;
    case SameNameTwice:
        // With keep.xml the file has two names, just as after a cut-short move, so a count of its
        // names proves nothing. The target linked/x.xml is queue/x.xml itself, and removing the
        // source would take the target away with it.
        QVERIFY(hardLink(source, f.path("keep.xml")));
        QVERIFY(QFile::link(f.path("queue"), f.path("linked")));
        to = f.path("linked/x.xml");
        break;
    }
    const QStringList before = filesBelow(f.root());

    // Unlike move(), runMove() never sets anything aside: a taken name gives false and leaves
    // everything as it was.
    QCOMPARE(MessagingProcessor::runMove(source, to), moved);
    if (!moved) {
        QCOMPARE(filesBelow(f.root()), before);
        QCOMPARE(readFile(source), QByteArray("queued"));
    } else if (target == Folder) {
        QVERIFY(!QFileInfo::exists(source));
        QVERIFY(QFileInfo(to).isDir());
    } else {
        QVERIFY(!QFileInfo::exists(source));
        QCOMPARE(readFile(to), QByteArray("queued"));
        // Nothing else may remain in the target folder, such as a numbered second copy.
        QCOMPARE(QFileInfo(to).dir().entryList(QDir::Files), QStringList{"x.xml"});
    }
}

// The twin is the other name of the file found in "temp"; left is the only name that may remain
// after the restore.
void TestFolders::restoreFinishesCutShortMoves_data()
{
    QTest::addColumn<QString>("twin");
    QTest::addColumn<QString>("left");
    // Stopped in the move into "temp": the command is still to be worked on.
    QTest::newRow("queue, not yet taken") << "queue/x.xml" << "queue/x.xml";
    // Stopped in the final move: done with, it is not taken up again.
    QTest::newRow("queue, into backup") << "queue/backup/x.xml" << "queue/backup/x.xml";
    QTest::newRow("inbox, into error") << "inbox/error/x.xml" << "inbox/error/x.xml";
}

void TestFolders::restoreFinishesCutShortMoves()
{
    QFETCH(QString, twin);
    QFETCH(QString, left);
    Folders f;
    writeFile(f.path(twin), "the command");
    // The first part of the path, for example "queue" from queue/backup/x.xml, tells in which
    // folder the "temp" has to lie.
    const QString folder = twin.section(QLatin1Char('/'), 0, 0);
    QDir().mkpath(f.path(folder + "/temp"));
    // Sets up the interrupted state: the twin and temp/x.xml are two names of one file, not two
    // copies.
    QCOMPARE(::link(QFile::encodeName(f.path(twin)).constData(), QFile::encodeName(f.path(folder + "/temp/x.xml")).constData()),
             0);

    f.processor.restoreTempMessages();

    // For queue/backup/x.xml only that name may stay. Returning the file from "temp" to
    // queue/x.xml, as a restore does with a file that has no twin, would have the finished command
    // carried out again.
    QCOMPARE(filesBelow(f.root()), QStringList{left});
    QCOMPARE(readFile(f.path(left)), QByteArray("the command"));
}

QTEST_GUILESS_MAIN(TestFolders)
#include "tst_folders.moc"
