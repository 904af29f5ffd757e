/*
 * Tests how settings are parsed, quoted, written back, enciphered and combined with entries from
 * the settings table. Most tests compare exact bytes or ordered key and value pairs, since a
 * rewrite must leave untouched lines alone. The cipher functions are shared by the whole process,
 * so init() installs a simple reversible pair before each test, as some tests replace it. The
 * tests share one temporary folder and therefore use different file names. The database test makes
 * its own table and runs on SQLite and, where one is configured, on PostgreSQL.
 */
#include "filesizelimit.h"
#include "inisettingsex.h"
#include "testsupport.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QtTest>

#include <unistd.h>

using Pairs = QList<QPair<QString, QString>>;
// Lets the list travel through a test data column. The alias is needed because the macro would
// take the comma inside the template arguments for a separator.
Q_DECLARE_METATYPE(Pairs)

namespace {

// A file that cannot be opened reads as empty, so a comparison with expected content also fails
// when the file is missing.
QByteArray readBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Writes the bytes without text translation, so the CRLF line ends of the inputs reach the disk as
// given.
bool writeBytes(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// Keeps the order of keys(), so comparing two results checks the order of the keys as well as the
// values.
Pairs pairsOf(const IniSettings &ini)
{
    Pairs pairs;
    for (const QString &key : ini.keys())
        pairs.append({key, ini.value(key)});
    return pairs;
}

// Stand-in for the real cipher: reversible, marks its output and refuses what it did not make,
// as an authenticating cipher does.
QByteArray standInEncrypt(const QByteArray &data, const QByteArray &)
{
    // XOR with a fixed byte undoes itself, and the mark in front shows that the text was
    // enciphered: "a" (0x61) becomes "SI;" as 0x61 ^ 0x5a is 0x3b. The key plays no part.
    QByteArray out = "SI";
    for (char c : data)
        out += char(c ^ 0x5a);
    return out;
}

QByteArray standInDecrypt(const QByteArray &data, const QByteArray &)
{
    // A null result means that the text was not enciphered here, which is how plain values are
    // told from enciphered ones.
    if (!data.startsWith("SI"))
        return QByteArray();
    QByteArray out(""); // not null: an empty text deciphers to empty, not to a failure
    for (char c : data.mid(2))
        out += char(c ^ 0x5a);
    return out;
}

} // namespace

class tst_IniSettings : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;

    QString path(const QString &name) const { return m_dir.filePath(name); }

private slots:
    void init()
    {
        // undecipherableValue() and withoutCipher() install other functions, which would otherwise
        // stay in force for the tests after them.
        IniSettings::setCryptFunctions(standInEncrypt, standInDecrypt);
    }

    void parse_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<Pairs>("expected");

        QTest::newRow("plain") << QByteArray("a=1\nb = two\n") << Pairs{{"a", "1"}, {"b", "two"}};
        QTest::newRow("empty value as install writes it") << QByteArray("dbName = \nlogLevel = Debug\n")
                                                          << Pairs{{"dbName", ""}, {"logLevel", "Debug"}};
        // The first equals sign ends the key; later ones belong to the value.
        QTest::newRow("equals inside the value") << QByteArray("env1=PATH=%PATH%:/opt/bin")
                                                 << Pairs{{"env1", "PATH=%PATH%:/opt/bin"}};
        // Only k=v counts: two lines are comments, two have no equals sign, and " = x" has an
        // empty key.
        QTest::newRow("comments and other lines hold no key")
            << QByteArray("# a=1\n  ; b=2\n[General]\nnoequals\n = x\n\nk=v\n") << Pairs{{"k", "v"}};
        QTest::newRow("crlf") << QByteArray("a=1\r\nb=2\r\n") << Pairs{{"a", "1"}, {"b", "2"}};
        // The literal is split because a hex escape takes all hex digits that follow, and the a of
        // the key would become part of \xBF.
        QTest::newRow("byte order mark") << QByteArray("\xEF\xBB\xBF" "a=1\n") << Pairs{{"a", "1"}};
        // The repeated key takes the place of its last line, so a comes after b in the expected
        // order.
        QTest::newRow("last of repeated keys wins") << QByteArray("a=1\nb=x\na=2\n") << Pairs{{"b", "x"}, {"a", "2"}};
        QTest::newRow("keys are case-sensitive") << QByteArray("Key=1\nkey=2") << Pairs{{"Key", "1"}, {"key", "2"}};
        QTest::newRow("blanks inside a key") << QByteArray("my key = v") << Pairs{{"my key", "v"}};
        // Escapes work only inside quotes, and an unknown one such as \q keeps its backslash.
        QTest::newRow("quoted values")
            << QByteArray("a = \"  padded \"\nb = \"x\\ny\"\nc = \"say \\\"hi\\\"\"\nd = \"\\q\"\n")
            << Pairs{{"a", "  padded "}, {"b", "x\ny"}, {"c", "say \"hi\""}, {"d", "\\q"}};
        // Unquoted, the \n and \t in this path must not turn into a line break and a tab.
        QTest::newRow("backslashes outside quotes are literal") << QByteArray("path = C:\\new\\temp")
                                                                << Pairs{{"path", "C:\\new\\temp"}};
        QTest::newRow("hash inside a value") << QByteArray("password = a#b;c") << Pairs{{"password", "a#b;c"}};
        QTest::newRow("utf-8") << QByteArray("name = \xC5\xBE\xC5\xA1") << Pairs{{"name", QString::fromUtf8("\xC5\xBE\xC5\xA1")}};
        // The byte FC followed by a plain letter is not valid UTF-8, so the text is read as
        // Latin-1, where FC is the u with two dots.
        QTest::newRow("latin-1 file") << QByteArray("name = M\xFCller") << Pairs{{"name", QString::fromUtf8("M\xC3\xBCller")}};
    }

    void parse()
    {
        QFETCH(QByteArray, text);
        QFETCH(Pairs, expected);
        IniSettings ini;
        QVERIFY(ini.readFromMemory(text));
        QCOMPARE(pairsOf(ini), expected);

        // The same through a file, and written back it reads the same again.
        QVERIFY(writeBytes(path("parse.ini"), text));
        IniSettings fromFile;
        QVERIFY(fromFile.readFromFile(path("parse.ini")));
        QCOMPARE(pairsOf(fromFile), expected);
        // Nothing was changed since reading, so this write must preserve the meaning of each line,
        // including quoted values and the Latin-1 name.
        QVERIFY(fromFile.writeToFile());
        IniSettings again;
        QVERIFY(again.readFromFile(path("parse.ini")));
        QCOMPARE(pairsOf(again), expected);
    }

    void roundTrip_data()
    {
        QTest::addColumn<QString>("value");
        // The exact line expected in the file; an empty one means that only the value read back is
        // checked.
        QTest::addColumn<QByteArray>("line");

        QTest::newRow("plain") << "plain" << QByteArray("k = plain");
        QTest::newRow("empty") << "" << QByteArray("k = ");
        QTest::newRow("equals") << "x = y" << QByteArray("k = x = y");
        // The reader trims blanks around a value, so one at either end survives only inside
        // quotes.
        QTest::newRow("leading blank") << " lead" << QByteArray("k = \" lead\"");
        QTest::newRow("trailing tab") << "trail\t" << QByteArray("k = \"trail\\t\"");
        QTest::newRow("line break") << "a\nb" << QByteArray("k = \"a\\nb\"");
        QTest::newRow("carriage return") << "cr\r" << QByteArray("k = \"cr\\r\"");
        // Written bare, the outer quotes would be taken for quoting and lost, so they are escaped
        // within another pair.
        QTest::newRow("quotes at both ends") << "\"q\"" << QByteArray("k = \"\\\"q\\\"\"");
        QTest::newRow("one quote") << "\"" << QByteArray();
        // The value is blank, backslash, n, blank. Its outer blanks force quotes, and inside them
        // the backslash must be doubled or it would read back as a line break. The next row needs
        // no quotes, so its backslash stays single.
        QTest::newRow("backslash in quoted") << " \\n " << QByteArray("k = \" \\\\n \"");
        QTest::newRow("backslash plain") << "a\\nb" << QByteArray("k = a\\nb");
        QTest::newRow("comment-like") << "#x" << QByteArray("k = #x");
        // The bytes E2 80 83 are U+2003, a blank outside ASCII that Qt's trimming removes as well,
        // so it needs the same protection as a space.
        QTest::newRow("unicode blank at end") << QString::fromUtf8("x\xE2\x80\x83") << QByteArray();
        QTest::newRow("non-latin") << QString::fromUtf8("\xC5\xBE\xC5\xA1\xC4\x8D") << QByteArray();
    }

    void roundTrip()
    {
        QFETCH(QString, value);
        QFETCH(QByteArray, line);
        IniSettings ini(path("round.ini"));
        QVERIFY(ini.setValue("k", value));
        QVERIFY(ini.writeToFile());
        if (!line.isEmpty())
            QCOMPARE(readBytes(path("round.ini")), line + '\n');
        IniSettings back;
        QVERIFY(back.readFromFile(path("round.ini")));
        QCOMPARE(back.keys(), QStringList{"k"});
        QCOMPARE(back.value("k"), value);
    }

    void rewriteKeepsOtherLines()
    {
        // What changes on writing: the line ends become LF throughout, logLevel takes the "key =
        // value" form in its old place, and the new key goes to the end. Comments, the section
        // line and the odd spacing of internalPort stay.
        const QByteArray original = "# settings of the messenger\r\n"
                                    "logLevel=Debug\r\n"
                                    "[General]\r\n"
                                    "   ; old = 1\r\n"
                                    "internalPort =   7000\r\n";
        QVERIFY(writeBytes(path("keep.ini"), original));
        IniSettings ini;
        QVERIFY(ini.readFromFile(path("keep.ini")));
        QVERIFY(ini.setValue("internalPort", "7000"));  // unchanged: the line stays as it is
        QVERIFY(ini.setValue("logLevel", "Release"));
        QVERIFY(ini.setValue("logDeleteDays", "3"));
        QVERIFY(ini.writeToFile());
        QCOMPARE(readBytes(path("keep.ini")), QByteArray("# settings of the messenger\n"
                                                         "logLevel = Release\n"
                                                         "[General]\n"
                                                         "   ; old = 1\n"
                                                         "internalPort =   7000\n"
                                                         "logDeleteDays = 3\n"));
    }

    void missingFile()
    {
        IniSettings ini;
        QVERIFY(ini.readFromMemory("a=1"));
        // A failed read still drops the earlier pairs and takes over the file name, so no old
        // value can pass for one from the missing file.
        QVERIFY(!ini.readFromFile(path("nothing-here.ini")));
        QVERIFY(ini.keys().isEmpty());
        QCOMPARE(ini.value("a"), QString());
        QCOMPARE(ini.value("a", "fallback"), QStringLiteral("fallback"));
        QCOMPARE(ini.filename(), path("nothing-here.ini"));
    }

    void mergeRead()
    {
        QVERIFY(writeBytes(path("merge.ini"), "b = file\nc = 3\n"));
        IniSettings ini;
        QVERIFY(ini.readFromMemory("a = 1\nb = memory\n"));
        // With true the file is laid over what is there: it replaces b, adds c and leaves a. With
        // false, below, the old pairs go first, so a disappears.
        QVERIFY(ini.readFromFile(path("merge.ini"), true));
        QCOMPARE(pairsOf(ini), (Pairs{{"a", "1"}, {"b", "file"}, {"c", "3"}}));
        QVERIFY(ini.readFromFile(path("merge.ini"), false));
        QCOMPARE(pairsOf(ini), (Pairs{{"b", "file"}, {"c", "3"}}));
        ini.clear();
        QVERIFY(ini.keys().isEmpty());
    }

    void rejectedKeys_data()
    {
        // Each of these keys would not come back from a file as it was set: blanks are trimmed,
        // "a=b" would read as key a, a line break would split the line, # and ; would start a
        // comment, and a byte order mark would be stripped.
        QTest::addColumn<QString>("key");
        QTest::newRow("empty") << "";
        QTest::newRow("leading blank") << " a";
        QTest::newRow("trailing blank") << "a ";
        QTest::newRow("equals") << "a=b";
        QTest::newRow("line break") << "a\nb";
        QTest::newRow("carriage return") << "a\rb";
        QTest::newRow("comment hash") << "#a";
        QTest::newRow("comment semicolon") << ";a";
        QTest::newRow("byte order mark") << QString(QChar(0xFEFF)) + "a";
    }

    void rejectedKeys()
    {
        QFETCH(QString, key);
        IniSettings ini;
        // A refused key must leave the object as it was, with nothing to write.
        QVERIFY(!ini.setValue(key, "v"));
        QVERIFY(ini.keys().isEmpty());
        QVERIFY(ini.toByteArray().isEmpty());
    }

    void writeFailures_data()
    {
        QTest::addColumn<QString>("target");
        QTest::newRow("no file name") << QString();
        QTest::newRow("folder missing") << "missing/folder/x.ini";
        QTest::newRow("target is a folder") << ".";
    }

    void writeFailures()
    {
        QFETCH(QString, target);
        // path() would turn an empty name into the folder, so the case without a file name passes
        // a null string.
        IniSettings ini(target.isEmpty() ? QString() : path(target));
        QVERIFY(ini.setValue("a", "1"));
        QVERIFY(!ini.writeToFile());
    }

    // A disk that fills up half way through must not pass for a stored file, and the file that
    // was there must stay whole.
    void shortWriteKeepsOldFile()
    {
        const QByteArray original = "password = old\n";
        QVERIFY(writeBytes(path("full.ini"), original));
        IniSettings ini;
        QVERIFY(ini.readFromFile(path("full.ini")));
        // The value has 65536 characters, far above the limit of 4096 bytes set below.
        QVERIFY(ini.setValue("blob", QString(64 * 1024, QLatin1Char('x'))));
        {
            QuvTest::FileSizeLimit limit(4096);
            QVERIFY(!ini.writeToFile());
        }
        QCOMPARE(readBytes(path("full.ini")), original);
        // Finds a leftover temporary file too, as long as its name starts with that of the target.
        QCOMPARE(QDir(m_dir.path()).entryList({"full.ini*"}, QDir::Files | QDir::Hidden), QStringList{"full.ini"});
        // With the limit gone the same object writes everything, so the failed attempt has not
        // lost the pending change.
        QVERIFY(ini.writeToFile());
        QCOMPARE(readBytes(path("full.ini")).size(), ini.toByteArray().size());
    }

    void writeToOtherPath()
    {
        IniSettings ini(path("own.ini"));
        QVERIFY(ini.setValue("a", "1"));
        // Writing to another path makes a copy and leaves the object's own name alone; only the
        // second argument makes it adopt the new one.
        QVERIFY(ini.writeToFile(path("copy.ini")));
        QCOMPARE(ini.filename(), path("own.ini"));
        QVERIFY(!QFile::exists(path("own.ini")));
        QVERIFY(ini.writeToFile(path("adopted.ini"), true));
        QCOMPARE(ini.filename(), path("adopted.ini"));
    }

    void encryptedValues()
    {
        IniSettings ini;
        // The equals sign checks that the secret survives whole, even with a character that has a
        // meaning in the file.
        QVERIFY(ini.setEncryptedValue("password", "s3cr=t"));
        QVERIFY(ini.value("password") != QStringLiteral("s3cr=t"));
        QVERIFY(!ini.toByteArray().contains("s3cr=t"));
        QCOMPARE(ini.encryptedValue("password"), QStringLiteral("s3cr=t"));
        // An empty secret is enciphered as well, and must come back empty and not as a failure.
        QVERIFY(ini.setEncryptedValue("empty", QString()));
        QCOMPARE(ini.encryptedValue("empty"), QString());

        // Plain text reads back as it is: that is how a caller finds a value to encipher.
        QVERIFY(ini.setValue("plain", "visible"));
        QCOMPARE(ini.encryptedValue("plain"), ini.value("plain"));
        QCOMPARE(ini.encryptedValue("absent"), QString());
    }

    void encipherInPlace()
    {
        QVERIFY(writeBytes(path("common.ini"), "# connection\nhost = db1\npassword = secret\n"));
        IniSettingsEx ini;
        QVERIFY(ini.readFromFile(path("common.ini")));
        // Equal results mean that the value is still plain text. That is the test a caller makes
        // before it enciphers the value and writes the file.
        QCOMPARE(ini.encryptedValue("password"), ini.value("password"));
        QVERIFY(ini.setEncryptedValue("password", ini.value("password")));
        QVERIFY(ini.writeToFile());

        const QByteArray stored = readBytes(path("common.ini"));
        // Only the password line may change; the comment and the host stay byte for byte.
        QVERIFY(stored.startsWith("# connection\nhost = db1\npassword = "));
        QVERIFY(!stored.contains("secret"));
        IniSettingsEx back;
        QVERIFY(back.readFromFile(path("common.ini")));
        // The two now differ, so a caller that makes the same test again will not encipher the
        // value twice.
        QVERIFY(back.encryptedValue("password") != back.value("password"));
        QCOMPARE(back.encryptedValue("password"), QStringLiteral("secret"));
    }

    void undecipherableValue()
    {
        IniSettings ini;
        QVERIFY(ini.setEncryptedValue("password", "secret"));
        const QString stored = ini.value("password");
        // A decipher function that returns a null array reports failure, as with a wrong key.
        IniSettings::setCryptFunctions(standInEncrypt, [](const QByteArray &, const QByteArray &) { return QByteArray(); });
        // Must come before the call, and the text has to match exactly.
        QTest::ignoreMessage(QtWarningMsg, "IniSettings::encryptedValue: value of password does not decipher");
        QCOMPARE(ini.encryptedValue("password"), QString());
        // The failed read leaves the enciphered text in place, so it can still be read once the
        // right cipher is back.
        QCOMPARE(ini.value("password"), stored);
    }

    void withoutCipher()
    {
        IniSettings::setCryptFunctions(nullptr, nullptr);
        QVERIFY(!IniSettings::hasCryptFunctions());
        IniSettings ini;
        QVERIFY(ini.setValue("password", "secret"));
        QTest::ignoreMessage(QtWarningMsg, "IniSettings::setEncryptedValue: cannot encipher the value of password");
        // Without a cipher the setter refuses instead of storing plain text, and the earlier value
        // stays.
        QVERIFY(!ini.setEncryptedValue("password", "other"));
        QCOMPARE(ini.value("password"), QStringLiteral("secret"));
    }

    void dbEntriesYieldToFile()
    {
        QVERIFY(writeBytes(path("svc.ini"), "logLevel = Release\n"));
        IniSettingsEx ini;
        // The entries come in before the file, yet the file's logLevel must win. Of the two
        // serviceErrorCount entries the later one counts, so the value is 3.
        ini.readDbEntries(IniSettingsEntryList() << IniSettingsEntry("svc", "serviceErrorCount", "2")
                                                 << IniSettingsEntry("svc", "logLevel", "Debug")
                                                 << IniSettingsEntry("svc", "serviceErrorCount", "3"));
        QVERIFY(ini.readFromFile(path("svc.ini")));
        QCOMPARE(ini.value("logLevel"), QStringLiteral("Release"));
        QCOMPARE(ini.value("serviceErrorCount"), QStringLiteral("3"));
        // Keys of the file come first, and those known only from the database follow.
        QCOMPARE(ini.keys(), (QStringList{"logLevel", "serviceErrorCount"}));
        // Values from the database are for reading only: the written file holds just its own line.
        QVERIFY(ini.writeToFile());
        QCOMPARE(readBytes(path("svc.ini")), QByteArray("logLevel = Release\n"));
        ini.clear();
        QVERIFY(ini.keys().isEmpty());
        // Both classes must share one global object, so that code using either sees the same
        // settings.
        QCOMPARE(IniSettings::instance(), static_cast<IniSettings *>(IniSettingsEx::instance()));
    }

    void selectDbEntries_data()
    {
        QTest::addColumn<QString>("engine");
        QTest::newRow("sqlite") << "sqlite";
        QTest::newRow("postgresql") << "postgresql";
    }

    void selectDbEntries()
    {
        QFETCH(QString, engine);
        const QString connection = QStringLiteral("ini_%1").arg(engine);
        QString schema;
        {
            // The inner block ends the life of the connection and query objects, since
            // removeDatabase() below must not run while any of them still exists.
            QSqlDatabase db;
            if (engine == QLatin1String("sqlite")) {
                db = QSqlDatabase::addDatabase("QSQLITE", connection);
                db.setDatabaseName(path("settings.db"));
            } else {
                const QUrl url(QuvTest::pgUrl());
                if (url.isEmpty()) {
                    // Where PostgreSQL is required a missing URL is a failure; elsewhere the row
                    // is skipped.
                    if (QuvTest::pgRequired())
                        QFAIL("QUV_TEST_PG_URL is not set");
                    QSKIP("no PostgreSQL (QUV_TEST_PG_URL)");
                }
                db = QSqlDatabase::addDatabase("QPSQL", connection);
                db.setHostName(url.host());
                db.setPort(url.port(5432));
                db.setUserName(url.userName());
                db.setPassword(url.password());
                // The path of a URL starts with a slash, which is not part of the database name:
                // "/test" gives "test".
                db.setDatabaseName(url.path().mid(1));
            }
            QVERIFY2(db.open(), qPrintable(db.lastError().text()));
            QSqlQuery q(db);
            if (engine == QLatin1String("postgresql")) {
                // A schema of its own: other tests use the same database at the same time.
                schema = QStringLiteral("tst_ini_%1").arg(::getpid());
                QVERIFY(q.exec(QStringLiteral("create schema %1").arg(schema)));
                // Makes the unqualified table name in the statements below resolve to the new
                // schema, for this connection only.
                QVERIFY(q.exec(QStringLiteral("set search_path to %1").arg(schema)));
            }
            // The key spans both names, so svc and other can each have a serviceErrorCount.
            QVERIFY2(q.exec("create table quv_ini_settings (ini_name varchar(70) not null, key_name varchar(70) not null,"
                            " value varchar(4000), primary key (ini_name, key_name))"),
                     qPrintable(q.lastError().text()));
            const QList<QStringList> rows = {{"svc", "serviceErrorCount", "1"}, {"svc", "serviceError1", "a;b"},
                                             {"svc", "logLevel", "Release"}, {"other", "serviceErrorCount", "9"},
                                             {"svc", "internalPort", "7100"}};
            QVERIFY(q.prepare("insert into quv_ini_settings (ini_name, key_name, value) values (?, ?, ?)"));
            for (const QStringList &row : rows) {
                // The statement is prepared once; after each exec() addBindValue() starts again at
                // the first placeholder.
                for (const QString &value : row)
                    q.addBindValue(value);
                QVERIFY2(q.exec(), qPrintable(q.lastError().text()));
            }

            IniSettingsEntryList entries;
            QString error;
            QVERIFY2(entries.select(db, "svc", {"serviceError%"}, &error), qPrintable(error));
            // The pattern is a LIKE pattern, so % matches any ending. The row of other is left
            // out, and the result is in key order: '1' sorts before 'C'. The cast gives both sides
            // of the comparison the same type.
            QCOMPARE(static_cast<const QList<IniSettingsEntry> &>(entries), QList<IniSettingsEntry>() << IniSettingsEntry("svc", "serviceError1", "a;b")
                                                     << IniSettingsEntry("svc", "serviceErrorCount", "1"));
            // Each call replaces the earlier result: this one gives the two error keys and
            // internalPort, three and not five.
            QVERIFY(entries.select(db, "svc", {"serviceError%", "internal%"}));
            QCOMPARE(entries.size(), 3);
            // Without patterns all four rows of svc come back.
            QVERIFY(entries.select(db, "svc"));
            QCOMPARE(entries.size(), 4);
            // Names and patterns are values, never statement text.
            QVERIFY(entries.select(db, "svc' or '1'='1", {"%"}));
            QVERIFY(entries.isEmpty());

            IniSettingsEx ini;
            QVERIFY(ini.readFromMemory("logLevel = Debug\n"));
            // This time the entries come in after the memory text, and its Debug still wins over
            // the Release row that log% matches, so the order of reading does not matter. No
            // pattern covers internalPort, so it stays unknown.
            QVERIFY(ini.readDbEntries(db, "svc", {"serviceError%", "log%"}));
            QCOMPARE(ini.value("logLevel"), QStringLiteral("Debug"));
            QCOMPARE(ini.value("serviceError1"), QStringLiteral("a;b"));
            QCOMPARE(ini.value("internalPort"), QString());

            // With the table gone the select has to fail, and the caller must get the reason as
            // text.
            QVERIFY(q.exec("drop table quv_ini_settings"));
            QVERIFY(!ini.readDbEntries(db, "svc", {}, &error));
            QVERIFY(!error.isEmpty());
            // Only the PostgreSQL row has set a schema; the SQLite file goes away with the
            // temporary folder.
            if (!schema.isEmpty())
                QVERIFY(q.exec(QStringLiteral("drop schema %1 cascade").arg(schema)));
            db.close();
        }
        QSqlDatabase::removeDatabase(connection);
    }
};

QTEST_GUILESS_MAIN(tst_IniSettings)
#include "tst_inisettings.moc"
