// The automation response in both its forms: what partners' texts give, and what the writers
// make of a response.
#include "automationresponse.h"
#include "logcapture.h"

#include <QtTest>

using Fields = QStringList;   // status, description, info, quvdocid, externalid

namespace {

// Puts the five fields in the order used by the Fields literals of the data rows, so that one
// QCOMPARE covers them all and a failure names the index that differs. A new field has to be added
// here and in every row alike.
Fields fieldsOf(const AutomationResponse &r)
{
    return {r.status(), r.description(), r.info(), r.quvDocId(), r.externalId()};
}

} // namespace

// Checks AutomationResponse from both sides. The read cases give a text to the constructor, which
// takes it as XML or as catalog lines of the form "name: value", and compare the five fields and
// isValid(). The write cases fill a response through its setters and compare both serialized forms
// byte for byte. roundTrip() joins the two sides, and the remaining cases cover the encoding names
// and the independence of copies.
class tst_AutomationResponse : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void read_data();
    void read();
    void malformedXml();
    void write_data();
    void write();
    void roundTrip();
    void xmlEncoding_data();
    void xmlEncoding();
    void shared();
};

void tst_AutomationResponse::read_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<Fields>("fields");
    QTest::addColumn<bool>("valid");
    // A null QString compares equal to an empty one, so e stands for any field without a value.
    const QString e;
    QTest::newRow("empty") << QByteArray() << Fields{e, e, e, e, e} << true;
    QTest::newRow("catalog") << QByteArray("status: OK\ndescription: fine\ninfo: i\nquvdocid: D1\nexternalid: X1\n")
                             << Fields{"OK", "fine", "i", "D1", "X1"} << true;
    // With a blank in front the text does not start with the declaration and is read as catalog
    // lines. No line begins with a known name, so all fields stay empty, yet the response is
    // valid.
    QTest::newRow("white space before the declaration is catalog text")
        << QByteArray(" <?xml version=\"1.0\"?><quvresponse><status>OK</status></quvresponse>")
        << Fields{e, e, e, e, e} << true;
    // The value is what follows the last colon, trimmed: " a: b:  c " ends up as "c". A value with
    // a colon in it therefore does not survive the catalog form.
    QTest::newRow("several colons keep the last part") << QByteArray("description: a: b:  c \n")
                                                       << Fields{e, "c", e, e, e} << true;
    // Names match only in lower case and at the very start of the line, so A and B are passed
    // over. The blank after the colon is optional, so C is taken.
    QTest::newRow("other case and leading blank skipped") << QByteArray("Status: A\n status: B\nstatus:C\n")
                                                          << Fields{"C", e, e, e, e} << true;
    // Without a colon the last part is the whole line, so the status becomes the word "status"
    // itself.
    QTest::newRow("a line that is only status") << QByteArray("status") << Fields{"status", e, e, e, e} << true;
    QTest::newRow("later line wins") << QByteArray("info: 1\ninfo: 2\n\n") << Fields{e, e, "2", e, e} << true;
    // Unlike the catalog form, XML keeps the blanks around a value. The unknown element other is
    // ignored.
    QTest::newRow("xml")
        << QByteArray("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<quvresponse>\n <status>OK</status>\n"
                      " <description> spaced </description>\n <quvdocid>D1</quvdocid>\n <externalid>X</externalid>\n"
                      " <other>o</other>\n</quvresponse>\n")
        << Fields{"OK", " spaced ", e, "D1", "X"} << true;
    // The text of the nested element goes to info and replaces "before"; status stays empty
    // because the element is not a direct child of the root.
    QTest::newRow("status nested in info")
        << QByteArray("<?xml version=\"1.0\"?><quvresponse><info>before<status>inner</status></info></quvresponse>")
        << Fields{e, e, "inner", e, e} << true;
    QTest::newRow("wrong root") << QByteArray("<?xml version=\"1.0\"?><response><status>OK</status></response>")
                                << Fields{e, e, e, e, e} << false;
}

void tst_AutomationResponse::read()
{
    QFETCH(QByteArray, text);
    QFETCH(Fields, fields);
    QFETCH(bool, valid);
    QuvTest::LogCapture log;
    // The same text goes through both constructors, bytes and QString, and must give the same
    // result.
    const AutomationResponse fromBytes(text);
    QCOMPARE(fieldsOf(fromBytes), fields);
    QCOMPARE(fromBytes.isValid(), valid);
    const AutomationResponse fromString(QString::fromUtf8(text));
    QCOMPARE(fieldsOf(fromString), fields);
    QCOMPARE(fromString.isValid(), valid);
    if (!valid)
        QVERIFY(log.contains(QStringLiteral("WRONG_CONTENT_TAG_QUVRESPONSE_EXPECTED")));
}

void tst_AutomationResponse::malformedXml()
{
    QuvTest::LogCapture log;
    const AutomationResponse r(QByteArray("<?xml version=\"1.0\"?><quvresponse><status>OK</status>\n<info>x</quvresponse>"));
    QVERIFY(!r.isValid());
    QCOMPARE(r.status(), QStringLiteral("OK"));
    const QStringList lines = log.lines().filter(QStringLiteral("B2BResponse::process(): error "));
    QCOMPARE(lines.size(), 1);
    // The line number is fixed by the input, but column and message are the parser's own and are
    // left open.
    QVERIFY2(lines.first().contains(QRegularExpression(QStringLiteral("FatalError in line 2, column \\d+ \\(.+\\)"))),
             qPrintable(lines.first()));
}

// Status is written even when empty; the other four fields are left out when they have no value.
// This holds for both forms, as "nothing" and "gaps left out" show.
void tst_AutomationResponse::write_data()
{
    QTest::addColumn<Fields>("fields");
    QTest::addColumn<QByteArray>("xml");
    QTest::addColumn<QByteArray>("catalog");
    const QString e;
    QTest::newRow("nothing") << Fields{e, e, e, e, e}
                             << QByteArray("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<quvresponse>\n <status></status>\n</quvresponse>\n")
                             << QByteArray("status: \n");
    QTest::newRow("status only") << Fields{"OK", e, e, e, e}
                                 << QByteArray("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<quvresponse>\n <status>OK</status>\n</quvresponse>\n")
                                 << QByteArray("status: OK\n");
    QTest::newRow("all in field order")
        << Fields{"S", "D", "I", "Q", "X"}
        << QByteArray("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<quvresponse>\n <status>S</status>\n"
                      " <description>D</description>\n <info>I</info>\n <quvdocid>Q</quvdocid>\n"
                      " <externalid>X</externalid>\n</quvresponse>\n")
        << QByteArray("status: S\ndescription: D\ninfo: I\nquvdocid: Q\nexternalid: X\n");
    QTest::newRow("gaps left out") << Fields{e, e, "I", e, "X"}
                                   << QByteArray("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<quvresponse>\n <status></status>\n"
                                                 " <info>I</info>\n <externalid>X</externalid>\n</quvresponse>\n")
                                   << QByteArray("status: \ninfo: I\nexternalid: X\n");
}

void tst_AutomationResponse::write()
{
    QFETCH(Fields, fields);
    AutomationResponse r;
    r.setStatus(fields.at(0));
    r.setDescription(fields.at(1));
    r.setInfo(fields.at(2));
    r.setQuvDocId(fields.at(3));
    r.setExternalId(fields.at(4));
    QTEST(r.serializeToXml(), "xml");
    // No codec is named here; the rows are plain ASCII. Other characters are the matter of
    // roundTrip().
    QTEST(r.serializeToCatalog(QString()), "catalog");
}

// The values hold an accented letter and markup characters, which the XML form has to escape. None
// holds a colon or outer blanks, since the catalog reader would cut those off.
void tst_AutomationResponse::roundTrip()
{
    AutomationResponse r;
    r.setStatus(QStringLiteral("Délivré"));
    r.setDescription(QStringLiteral("accepted <ok> & done"));
    r.setQuvDocId(QStringLiteral("{1234}"));
    r.setExternalId(QStringLiteral("INV-7"));
    for (const QByteArray &text : {r.serializeToXml(), r.serializeToCatalog(QStringLiteral("UTF-8"))}) {
        const AutomationResponse back(text);
        QVERIFY(back.isValid());
        QCOMPARE(fieldsOf(back), fieldsOf(r));
    }
    const QByteArray latin = r.serializeToCatalog(QStringLiteral("ISO-8859-1"));
    // In ISO-8859-1 the letter é is the single byte E9, where UTF-8 needs two. The letter l after
    // the first escape is no hex digit, so the escape ends where it should.
    QVERIFY(latin.contains("D\xe9livr\xe9"));
}

// Maps codec names to the names written in an XML declaration. The match is case-sensitive:
// "Latin1" gives US-ASCII, while "latin1" gives UTF-8, as does an empty name.
void tst_AutomationResponse::xmlEncoding_data()
{
    QTest::addColumn<QString>("codec");
    QTest::addColumn<QString>("encoding");
    const char *rows[][2] = {{"Latin1", "US-ASCII"},         {"latin1", "UTF-8"},          {"utf8", "UTF-8"},
                             {"utf16", "UTF-16"},            {"ISO8859-1", "ISO-8859-1"},  {"ISO8859-2", "ISO-8859-2"},
                             {"ISO8859-3", "ISO-8859-3"},    {"ISO8859-4", "ISO-8859-4"},  {"CP1250", "WINDOWS-1250"},
                             {"CP1252", "WINDOWS-1252"},     {"UTF-8", "UTF-8"},           {"", "UTF-8"}};
    // The row without a codec name is labelled "empty", so that it can be told apart in the test
    // output.
    for (const auto &row : rows)
        QTest::newRow(row[0][0] ? row[0] : "empty") << QString::fromLatin1(row[0]) << QString::fromLatin1(row[1]);
}

void tst_AutomationResponse::xmlEncoding()
{
    QFETCH(QString, codec);
    QTEST(AutomationResponse::xmlEncoding(codec), "encoding");
}

// Changing a copy must leave the source alone, so a setter has to separate the data first if both
// still share it.
void tst_AutomationResponse::shared()
{
    AutomationResponse a;
    a.setStatus(QStringLiteral("A"));
    AutomationResponse b = a;
    b.setStatus(QStringLiteral("B"));
    QCOMPARE(a.status(), QStringLiteral("A"));
    QCOMPARE(b.status(), QStringLiteral("B"));
}

QTEST_GUILESS_MAIN(tst_AutomationResponse)
#include "tst_automationresponse.moc"
