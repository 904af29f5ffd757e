/*
 * Checks an ordered list of key and value pairs that is turned into command line arguments, a
 * readable line, or XML. The same key may occur more than once and order matters, so the tests
 * compare whole lists instead of looking keys up. The list can be built from maps, keys or values,
 * searched and filtered, and have its placeholders filled in, either in place or in a copy. The
 * last test covers a single pair, whose value is kept whole but masked wherever it is logged.
 */
#include "parameters.h"

#include <QtTest>

// Needed for the list to travel through a test table column as a QVariant.
Q_DECLARE_METATYPE(Parameters)

class tst_Parameters : public QObject
{
    Q_OBJECT

private slots:
    void arguments_data();
    void arguments();
    void fromVariantMap();
    void fromStringMapKeysAndValues();
    void lookups();
    void generate();
    void generateLeavesOtherTextAlone();
    void toGeneratedKeepsOriginal();
    void xmlRoundTrip();
    void xmlReading();
    void secretsStayOutOfTheLog_data();
    void secretsStayOutOfTheLog();
};

// Builds a list in exactly the order given, repeated keys included. An empty second text makes a
// bare flag.
static Parameters list(std::initializer_list<std::pair<const char *, const char *>> pairs)
{
    Parameters result;
    for (const auto &p : pairs)
        result.append(Parameter(QString::fromUtf8(p.first), QString::fromUtf8(p.second)));
    return result;
}

void tst_Parameters::arguments_data()
{
    QTest::addColumn<Parameters>("parameters");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("line");

    // An empty list gives no arguments and an empty line.
    QTest::newRow("empty") << Parameters() << QStringList() << QString();
    // In the arguments a flag is one entry and a key with a value two, the value unquoted because
    // it is an entry of its own. Quotes appear in the line alone, around values with and without
    // blanks.
    QTest::newRow("flag and value with blank")
        << list({{"a", ""}, {"log", "/tmp/x y.log"}}) << QStringList{"-a", "-log", "/tmp/x y.log"}
        << "-a -log \"/tmp/x y.log\"";
    // the line is for people only: a quote inside a value is shown, not escaped
    QTest::newRow("quote in value") << list({{"name", "a\"b"}}) << QStringList{"-name", "a\"b"}
                                    << "-name \"a\"b\"";
    QTest::newRow("repeated keys keep order")
        << list({{"f", "1"}, {"g", ""}, {"f", "2"}}) << QStringList{"-f", "1", "-g", "-f", "2"}
        << "-f \"1\" -g -f \"2\"";
}

void tst_Parameters::arguments()
{
    QFETCH(Parameters, parameters);
    QFETCH(QStringList, arguments);
    QFETCH(QString, line);
    QCOMPARE(parameters.toArguments(), arguments);
    QCOMPARE(parameters.toArgumentsString(), line);
}

// The entries come out sorted by key because QMap iterates that way, whatever the order of
// insertion. A true value becomes a flag without value, and other types become their text, such as
// 5 to "5".
void tst_Parameters::fromVariantMap()
{
    QMap<QString, QVariant> map;
    map.insert(QStringLiteral("zeta"), 5);
    map.insert(QStringLiteral("alpha"), true);
    map.insert(QStringLiteral("beta"), false);
    map.insert(QStringLiteral("gamma"), QStringLiteral("g"));
    const Parameters parameters = Parameters::fromMap(map);
    // a false switch is left out instead of becoming the bare flag that switches it on
    QCOMPARE(parameters.keys(), (QStringList{"alpha", "gamma", "zeta"}));
    QCOMPARE(parameters.values(), (QStringList{"", "g", "5"}));
    QCOMPARE(parameters.toArguments(), (QStringList{"-alpha", "-gamma", "g", "-zeta", "5"}));
}

void tst_Parameters::fromStringMapKeysAndValues()
{
    QMap<QString, QString> map;
    map.insert(QStringLiteral("b"), QStringLiteral("2"));
    // A null text in a string map gives a flag, just as an empty one does in list().
    map.insert(QStringLiteral("a"), QString());
    QCOMPARE(Parameters::fromMap(map).toArguments(), (QStringList{"-a", "-b", "2"}));
    QCOMPARE(Parameters::fromKeys({"x", "y"}).toArguments(), (QStringList{"-x", "-y"}));
    // One key is repeated for each value, giving two pairs here and not one pair with two values.
    QCOMPARE(Parameters::fromValues("f", {"1", "2"}).toArguments(), (QStringList{"-f", "1", "-f", "2"}));
}

void tst_Parameters::lookups()
{
    Parameters parameters = list({{"a", "1"}, {"b", ""}, {"a", "2"}, {"c", "3"}});
    // With a repeated key the first value wins.
    QCOMPARE(parameters.parameterValue("a"), QStringLiteral("1"));
    // Null, and not just empty, is what tells a missing key from a flag.
    QVERIFY(parameters.parameterValue("missing").isNull());
    QVERIFY(parameters.containsKey("b"));
    QVERIFY(!parameters.containsKey("A"));
    QCOMPARE(parameters.filterByKey("a").values(), (QStringList{"1", "2"}));
    // The result follows the order of the list, not that of the keys asked for.
    QCOMPARE(parameters.filterByKeys({"c", "b"}).keys(), (QStringList{"b", "c"}));
    QMap<QString, QString> descriptions;
    descriptions.insert("a", "Alpha");
    descriptions.insert("b", "");
    // Each a entry yields its description, so Alpha appears twice. The key b has an empty
    // description and c has none, and both are left out.
    QCOMPARE(parameters.keysDescription(descriptions), (QStringList{"Alpha", "Alpha"}));
    // Removes both a entries, not just the first.
    parameters.removeKeys("a");
    QCOMPARE(parameters.keys(), (QStringList{"b", "c"}));
}

void tst_Parameters::generate()
{
    Parameters parameters = list({{"log", "/var/log/$TIMESTAMP-$TIMESTAMP.log"}, {"flag", ""},
                                  {"report", "/tmp/$TIMESTAMP.txt"}, {"id", "$THIS"}});
    // This copy may share its data with the list, so generate() has to detach before it writes.
    const Parameters shared = parameters;
    const QDateTime before = QDateTime::currentDateTime();
    parameters.generate();
    const QDateTime after = QDateTime::currentDateTime();

    // The stamp has the form yyyy-MM-dd_hh-mm-ss-zzz, which is 10 + 1 + 12 = 23 characters.
    const QRegularExpression logForm(QStringLiteral("^/var/log/(.{23})-(.{23})\\.log$"));
    const QRegularExpressionMatch match = logForm.match(parameters.at(0).value());
    QVERIFY2(match.hasMatch(), qPrintable(parameters.at(0).value()));
    QCOMPARE(match.captured(1), match.captured(2));
    // one stamp for the whole call: every parameter of one start names the same moment
    QCOMPARE(parameters.at(2).value(), QStringLiteral("/tmp/") + match.captured(1) + QStringLiteral(".txt"));
    const QDateTime stamp = QDateTime::fromString(match.captured(1), QStringLiteral("yyyy-MM-dd_hh-mm-ss-zzz"));
    QVERIFY(stamp.isValid());
    // The stamp must fall between the two clock readings, with one millisecond of slack at the
    // lower end.
    QVERIFY(stamp >= before.addMSecs(-1) && stamp <= after);

    QCOMPARE(parameters.at(1), Parameter("flag", QString()));
    // $THIS turns into a decimal number that is not zero; toGeneratedKeepsOriginal() shows it to
    // be the address of the list.
    const QString self = parameters.at(3).value();
    QVERIFY(self.toULongLong() != 0);
    // the copy taken before is untouched
    QCOMPARE(shared.at(3).value(), QStringLiteral("$THIS"));

    // the same list gives the same number on every call; another living list a different one
    Parameters other = list({{"id", "$THIS"}});
    other.generate();
    // Both lists are alive at this point, so their addresses cannot coincide.
    QVERIFY(other.at(0).value() != self);
    // The first call replaced the placeholder, so it is put back before generating again. The list
    // has not moved, and the number must be the same.
    parameters[3] = Parameter("id", "$THIS");
    parameters.generate();
    QCOMPARE(parameters.at(3).value(), self);
}

void tst_Parameters::generateLeavesOtherTextAlone()
{
    // Keys are left as they are, even when they spell a placeholder. In values the match is
    // case-sensitive, and a name that is not known stays as text.
    Parameters parameters = list({{"$TIMESTAMP", "$timestamp $PID $this"}});
    parameters.generate();
    QCOMPARE(parameters.at(0).key(), QStringLiteral("$TIMESTAMP"));
    QCOMPARE(parameters.at(0).value(), QStringLiteral("$timestamp $PID $this"));
}

void tst_Parameters::toGeneratedKeepsOriginal()
{
    const Parameters parameters = list({{"id", "$THIS"}, {"log", "$TIMESTAMP"}});
    const Parameters generated = parameters.toGenerated();
    QCOMPARE(parameters.values(), (QStringList{"$THIS", "$TIMESTAMP"}));
    // The number is the address of the original, not of the returned copy, so it still identifies
    // the list the caller holds.
    QCOMPARE(generated.at(0).value(), QString::number(reinterpret_cast<quintptr>(&parameters)));
    QVERIFY(!generated.at(1).value().contains(QLatin1Char('$')));
}

void tst_Parameters::xmlRoundTrip()
{
    const Parameters parameters = list({{"ini", "/etc/a.ini"}, {"sendreceive", ""}, {"ini", "<&>\""}});
    QDomDocument doc;
    QDomElement root = doc.createElement("root");
    doc.appendChild(root);
    // The pairs go into one new element below root, in list order and with the repeated key
    // written twice.
    parameters.serialize(doc, root);
    QCOMPARE(root.childNodes().count(), 1);
    const QDomElement element = root.firstChildElement();
    QCOMPARE(element.tagName(), QStringLiteral("automationParameters"));
    const QDomElement second = element.firstChildElement().nextSiblingElement();
    QCOMPARE(second.attribute("key"), QStringLiteral("sendreceive"));
    // A flag is written without any child node, not even an empty text.
    QVERIFY(!second.hasChildNodes());

    // Reading back from bytes instead of the same DOM tree also puts the escaping of <&>" to the
    // test.
    QDomDocument reread;
    QVERIFY(reread.setContent(doc.toByteArray()));
    const Parameters back(reread.documentElement().firstChildElement("automationParameters"));
    QCOMPARE(back.keys(), parameters.keys());
    QCOMPARE(back.values(), parameters.values());

    QDomDocument empty;
    QDomElement emptyRoot = empty.createElement("root");
    // An empty list adds no element at all, so a reader has to cope with its absence.
    Parameters().serialize(empty, emptyRoot);
    QVERIFY(!emptyRoot.hasChildNodes());
}

void tst_Parameters::xmlReading()
{
    QDomDocument doc;
    // Loose text, comments and elements of another name are skipped. A parameter without a key is
    // kept under an empty key, and one without content gets an empty value.
    QVERIFY(doc.setContent(QByteArrayLiteral("<automationParameters>text<other key='x'>1</other>"
                                             "<parameter>no key</parameter><!-- c --><parameter key='k'/>"
                                             "</automationParameters>")));
    const Parameters parameters(doc.documentElement());
    QCOMPARE(parameters.keys(), (QStringList{"", "k"}));
    QCOMPARE(parameters.values(), (QStringList{"no key", ""}));
    QDomDocument none;
    QVERIFY(none.setContent(QByteArrayLiteral("<automationParameters/>")));
    QVERIFY(Parameters(none.documentElement()).isEmpty());
}

void tst_Parameters::secretsStayOutOfTheLog_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("logged");
    // For a login everything after the first colon is masked, so a password that itself contains a
    // colon does not show in part: admin:s3cret:x is logged as admin:***.
    QTest::newRow("login") << "login" << "admin:s3cret:x" << "admin:***";
    QTest::newRow("login without password") << "login" << "admin" << "admin";
    // A password option has no part worth showing, so its whole value is masked.
    QTest::newRow("password option") << "proxypassword" << "s3cret" << "***";
    QTest::newRow("ordinary") << "ini" << "/etc/a.ini" << "/etc/a.ini";
}

void tst_Parameters::secretsStayOutOfTheLog()
{
    QFETCH(QString, key);
    QFETCH(QString, value);
    QFETCH(QString, logged);
    // The constructor itself logs, so the expected message must be announced before the object
    // exists. The test fails if this exact text does not arrive.
    QTest::ignoreMessage(QtDebugMsg, qPrintable(QStringLiteral("Parameter::Parameter: key \"%1\" value \"%2\"").arg(key, logged)));
    const Parameter parameter(key, value);
    QCOMPARE(parameter.value(), value); // the child still gets the real value
    QString text;
    // The temporary QDebug writes into text and leaves a trailing space, which is why the
    // comparison trims it.
    QDebug(&text) << parameter;
    QCOMPARE(text.trimmed(), QStringLiteral("Parameter(\"%1\",\"%2\")").arg(key, logged));
}

QTEST_GUILESS_MAIN(tst_Parameters)
#include "tst_parameters.moc"
