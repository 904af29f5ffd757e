/*
 * Runs ProgramParameters::parseArguments over a table of options whose targets are the global
 * variables below. An accepted line shows up twice, in the map the parser fills and in the
 * targets, and the tests compare both. A rejected line must leave the targets as they were. Since
 * the targets outlive a test, init clears them before each row. Further tests cover the argc/argv
 * form and the messages passed to the callback.
 */
#include "programparameters.h"

#include <QtTest>

namespace {

// The option table holds the addresses of these variables, so they have to exist as long as the
// table does.
QString g_name;
QString g_home;
bool g_install = false;
bool g_exec = false;
int g_command = 0;
int g_count = 0;
quint16 g_port = 0;
QStringList g_rules;

// Built on the first call and shared by all tests. The Help entry has two names and no target, as
// it only ends the parsing.
const QList<Option> &table()
{
    static const QList<Option> options = {
        Option(QStringLiteral("name"), QStringLiteral("service name"), Option::Text, &g_name),
        Option(QStringLiteral("home"), QStringLiteral("home name"), Option::Text, &g_home),
        Option(QStringLiteral("i"), QStringLiteral("Install the service"), Option::Switch, &g_install),
        Option(QStringLiteral("e"), QStringLiteral("Run as a regular application."), Option::Switch, &g_exec),
        Option(QStringLiteral("c"), QStringLiteral("Send command to the service."), Option::Integer, &g_command),
        Option(QStringLiteral("count"), QStringLiteral("documents to update"), Option::Integer, &g_count),
        Option(QStringLiteral("port"), QStringLiteral("status port"), Option::UShort, &g_port),
        Option(QStringLiteral("rules"), QStringLiteral("rules to run"), Option::TextList, &g_rules),
        Option(QStringList{QStringLiteral("h"), QStringLiteral("help")}, QStringLiteral("show this help"), Option::Help, nullptr),
    };
    return options;
}

// The targets as one map, in the same form as the parser's map, so rows can state both at once.
QVariantMap targets()
{
    // The keys must equal the option names in the table, because parse looks up the expected
    // entries by them.
    return {{"name", g_name}, {"home", g_home}, {"i", g_install}, {"e", g_exec}, {"c", g_command},
            {"count", g_count}, {"port", int(g_port)}, {"rules", g_rules}};
}

} // namespace

class tst_ProgramParameters : public QObject
{
    Q_OBJECT

private slots:
    void init()
    {
        g_name.clear(); g_home.clear(); g_install = false; g_exec = false;
        g_command = 0; g_count = 0; g_port = 0; g_rules.clear();
    }

    // The expected map lists just what the line sets; parse assumes that every other target stays
    // unchanged. Rejected rows give an empty map, which is not compared.
    void parse_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("flags");
        QTest::addColumn<bool>("caseSensitive");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<QVariantMap>("expected");

        const int all = ProgramParameters::DefaultFlags;
        const QStringList none;
        QTest::newRow("no options") << none << all << true << true << QVariantMap();
        QTest::newRow("switch and texts") << QStringList{"-i", "-name", "X", "-home", "h1"} << all << true << true
                                          << QVariantMap{{"i", true}, {"name", "X"}, {"home", "h1"}};
        QTest::newRow("integer") << QStringList{"-c", "100"} << all << true << true << QVariantMap{{"c", 100}};
        // The leading dash doesn't make -5 an option here: an integer option takes it as its
        // value.
        QTest::newRow("negative integer") << QStringList{"-c", "-5"} << all << true << true << QVariantMap{{"c", -5}};
        // Text that is no number is not an error; the line is accepted and the value is 0.
        QTest::newRow("integer not a number counts as 0") << QStringList{"-c", "abc"} << all << true << true
                                                          << QVariantMap{{"c", 0}};
        QTest::newRow("integer without value") << QStringList{"-c"} << all << true << false << QVariantMap();
        QTest::newRow("text without value") << QStringList{"-e", "-name"} << all << true << false << QVariantMap();
        // A text option takes the next argument whatever it looks like, so -e becomes the name and
        // the switch e stays off.
        QTest::newRow("text value taken as given") << QStringList{"-name", "-e"} << all << true << true
                                                   << QVariantMap{{"name", "-e"}};
        QTest::newRow("last repetition wins") << QStringList{"-name", "a", "-name", "b"} << all << true << true
                                              << QVariantMap{{"name", "b"}};
        // With exact case, -Name is an unknown option: it goes into the map under its own spelling
        // and g_name stays empty.
        QTest::newRow("exact case: other case is not the option")
            << QStringList{"-Name", "X"} << all << true << true << QVariantMap{{"Name", "X"}};
        // Without regard to case, the map uses the table's spelling, name and e, not the one
        // typed.
        QTest::newRow("case-insensitive table") << QStringList{"-Name", "X", "-E"} << all << false << true
                                                << QVariantMap{{"name", "X"}, {"e", true}};
        // An unknown option takes a following argument as its value unless that is an option
        // itself; in the next row -e follows, so verbose is stored as true.
        QTest::newRow("unknown option kept with its value")
            << QStringList{"-exchangeorgunit", "ou1", "-e"} << all << true << true
            << QVariantMap{{"exchangeorgunit", "ou1"}, {"e", true}};
        QTest::newRow("unknown switch kept") << QStringList{"-verbose", "-e"} << all << true << true
                                             << QVariantMap{{"verbose", true}, {"e", true}};
        // The same kind of argument as above, but the flags now hold HelpOption alone, and the
        // whole line is refused.
        QTest::newRow("unknown option rejected without the flag")
            << QStringList{"-verbose"} << int(ProgramParameters::HelpOption) << true << false << QVariantMap();
        // Only one dash is taken off, which leaves the unknown name "-name", and the target of
        // name is not touched.
        QTest::newRow("two dashes are not an option name") << QStringList{"--name", "X"} << all << true << true
                                                           << QVariantMap{{"-name", "X"}};
        // Help counts as not accepted, and the valid -e before it must not take effect either.
        QTest::newRow("help h") << QStringList{"-e", "-h"} << all << true << false << QVariantMap();
        QTest::newRow("help long") << QStringList{"-help"} << all << true << false << QVariantMap();
        QTest::newRow("text list up to next option") << QStringList{"-rules", "a", "b", "-e"} << all << true << true
                                                     << QVariantMap{{"rules", QStringList{"a", "b"}}, {"e", true}};
        // A repeated list adds to the earlier values, whereas a repeated text option replaces
        // them.
        QTest::newRow("text list repeated appends") << QStringList{"-rules", "a", "-rules", "b"} << all << true << true
                                                    << QVariantMap{{"rules", QStringList{"a", "b"}}};
        QTest::newRow("unsigned short") << QStringList{"-port", "8000"} << all << true << true
                                        << QVariantMap{{"port", 8000}};
        // 70000 is above 65535, the largest value the target can hold; the result is 0 and the
        // line is still accepted.
        QTest::newRow("unsigned short out of range") << QStringList{"-port", "70000"} << all << true << true
                                                     << QVariantMap{{"port", 0}};
        // The -1 comes from the defaults map that parse passes in. It has an entry for count
        // alone, which is why -count may stand without a number and -c may not.
        QTest::newRow("integer default without number") << QStringList{"-count"} << all << true << true
                                                        << QVariantMap{{"count", -1}};
        QTest::newRow("integer default before next option") << QStringList{"-count", "-e"} << all << true << true
                                                            << QVariantMap{{"count", -1}, {"e", true}};
        QTest::newRow("integer default not used with number") << QStringList{"-count", "5"} << all << true << true
                                                              << QVariantMap{{"count", 5}};
        QTest::newRow("stray argument ignored") << QStringList{"foo", "-e"} << all << true << true
                                                << QVariantMap{{"e", true}};
        // -name and -i are valid and come first, but the missing value of -c is found at the end.
        // No target may have been set by then, so values can be stored only once the whole line is
        // accepted.
        QTest::newRow("rejected line changes no target") << QStringList{"-name", "X", "-i", "-c"} << all << true
                                                         << false << QVariantMap();
    }

    void parse()
    {
        QFETCH(QStringList, args);
        QFETCH(int, flags);
        QFETCH(bool, caseSensitive);
        QFETCH(bool, accepted);
        QFETCH(QVariantMap, expected);

        const QVariantMap before = targets();
        QMap<QString, QVariant> map;
        QStringList messages;
        // The first element stands for the program's name and is not parsed as an argument.
        const bool ok = ProgramParameters::parseArguments(
            QStringList{"/usr/bin/prog"} + args, table(), caseSensitive ? Qt::CaseSensitive : Qt::CaseInsensitive,
            nullptr, flags, &map, [&](const QString &text) { messages << text; }, QVariantMap{{"count", -1}});
        QCOMPARE(ok, accepted);
        // Only the targets are compared for a refused line; what the map holds then is left open.
        if (!accepted) {
            QCOMPARE(targets(), before);
            return;
        }
        QCOMPARE(map, expected);
        QVariantMap wanted = before;
        for (auto it = expected.cbegin(); it != expected.cend(); ++it) {
            // Unknown options such as exchangeorgunit have no target, so they are checked in the
            // map alone. Adding them here would make the comparison below fail.
            if (wanted.contains(it.key()))
                wanted.insert(it.key(), it.value());
        }
        QCOMPARE(targets(), wanted);
    }

    void argvForm()
    {
        // Arrays rather than literals, because argv needs pointers to writable characters. The
        // last one is "h" and a two-byte UTF-8 character, to show that arguments are decoded as
        // UTF-8.
        char prog[] = "prog", c[] = "-c", v[] = "7", n[] = "-name", x[] = "h\xc3\xa9";
        char *argv[] = {prog, c, v, n, x, nullptr};
        QMap<QString, QVariant> map;
        // The count of 5 leaves out the closing null pointer. The empty callback must be accepted
        // as well.
        QVERIFY(ProgramParameters::parseArguments(5, argv, table(), Qt::CaseSensitive, nullptr,
                                                  ProgramParameters::DefaultFlags, &map, {}));
        QCOMPARE(g_command, 7);
        QCOMPARE(g_name, QString::fromUtf8("h\xc3\xa9"));
        QCOMPARE(map.value("c"), QVariant(7));
    }

    void messages_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("flags");
        QTest::addColumn<QString>("contains");

        // Both names of the help option have to appear together, in the table's order.
        QTest::newRow("help lists the table") << QStringList{"-h"} << int(ProgramParameters::DefaultFlags)
                                              << "-h, -help";
        QTest::newRow("help with description") << QStringList{"-help"} << int(ProgramParameters::DefaultFlags)
                                               << "Send command to the service.";
        QTest::newRow("missing value named") << QStringList{"-c"} << int(ProgramParameters::DefaultFlags) << "-c";
        // The line is refused as in the row before, but without the message flag nothing may be
        // reported.
        QTest::newRow("silent without the flag") << QStringList{"-c"} << int(ProgramParameters::HelpOption)
                                                 << QString();
    }

    void messages()
    {
        QFETCH(QStringList, args);
        QFETCH(int, flags);
        QFETCH(QString, contains);
        QStringList messages;
        // Passes no map, so the parser has to work without one.
        QVERIFY(!ProgramParameters::parseArguments(QStringList{"prog"} + args, table(), Qt::CaseSensitive, nullptr,
                                                   flags, nullptr, [&](const QString &text) { messages << text; }));
        // Every string contains the empty one, so the check below would pass for any message; an
        // empty expectation has to be tested as no message at all.
        if (contains.isEmpty())
            QVERIFY(messages.isEmpty());
        else
            QVERIFY2(messages.join(QString()).contains(contains), qPrintable(messages.join(QString())));
    }
};

QTEST_GUILESS_MAIN(tst_ProgramParameters)
#include "tst_programparameters.moc"
