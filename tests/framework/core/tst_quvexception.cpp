/*
 * Checks an exception that carries a severity, an error code, a source position, an RS number and
 * a list of text lines, along with the version numbers the client reports. Table rows pin what
 * each constructor sets and what it leaves at its default. The other tests change exceptions after
 * construction, through the setters and by appending lines, and check that order is kept and that
 * a copy goes its own way. The version test compares against fixed numbers, so a change of version
 * in the library has to be repeated here.
 */
#include "quvclientversion.h"
#include "quvexception.h"

#include <QTest>

// The table keeps its exceptions in QVariants, which needs the type declared to Qt's meta system
// and both default-constructible and copyable.
Q_DECLARE_METATYPE(QUVException)

class tst_QUVException : public QObject
{
    Q_OBJECT

private slots:
    void constructors_data();
    void constructors();
    void linesAppendInOrder();
    void copiesAreIndependent();
    void clientVersion();
};

void tst_QUVException::constructors_data()
{
    QTest::addColumn<QUVException>("exception");
    QTest::addColumn<int>("severity");
    QTest::addColumn<int>("code");
    QTest::addColumn<int>("position");
    QTest::addColumn<int>("rs");
    QTest::addColumn<QStringList>("lines");

    // Severity and position start at -1, which tells "not set" from a real value, while code and
    // RS start at 0.
    QTest::newRow("default") << QUVException() << -1 << 0 << -1 << 0 << QStringList();
    // This constructor takes the code between severity and position and the RS last. The ones with
    // text lines set neither, so their rows expect 0 for both.
    QTest::newRow("four values") << QUVException(SeverityError, QuvErrorSignature, SrcCrypto, -17)
                                 << int(SeverityError) << int(QuvErrorSignature) << int(SrcCrypto) << -17
                                 << QStringList();
    QTest::newRow("line list") << QUVException(SeverityWarning, SrcScriptProject, QStringList{"a", "b", "c", "d"})
                               << int(SeverityWarning) << 0 << int(SrcScriptProject) << 0
                               << QStringList{"a", "b", "c", "d"};
    QTest::newRow("one line") << QUVException(SeverityCritical, SrcDatabase, QStringLiteral("x"))
                              << int(SeverityCritical) << 0 << int(SrcDatabase) << 0 << QStringList{"x"};
    QTest::newRow("two lines") << QUVException(SeverityInformation, SrcHelpers, QStringLiteral("1"), QStringLiteral("2"))
                               << int(SeverityInformation) << 0 << int(SrcHelpers) << 0 << QStringList{"1", "2"};
    QTest::newRow("three lines") << QUVException(SeverityError, SrcFramework, QStringLiteral("1"), QStringLiteral("2"),
                                                 QStringLiteral("3"))
                                 << int(SeverityError) << 0 << int(SrcFramework) << 0 << QStringList{"1", "2", "3"};
}

void tst_QUVException::constructors()
{
    QFETCH(QUVException, exception);
    QFETCH(int, severity);
    QFETCH(int, code);
    QFETCH(int, position);
    QFETCH(int, rs);
    QFETCH(QStringList, lines);
    // QCOMPARE wants both sides of one type, and the default row expects -1, so the enum values
    // are compared as int.
    QCOMPARE(int(exception.getSeverityLevel()), severity);
    QCOMPARE(int(exception.getErrorCode()), code);
    QCOMPARE(int(exception.getSrcPosition()), position);
    QCOMPARE(exception.getRS(), rs);
    QCOMPARE(exception.getInfoLines(), lines);
}

void tst_QUVException::linesAppendInOrder()
{
    QUVException e(SeverityError, SrcCrypto, QStringLiteral("first"), QStringLiteral("second"));
    e.addInfoLines({QStringLiteral("third"), QStringLiteral("fourth")});
    // An empty list adds nothing, not even a blank line.
    e.addInfoLines(QStringList());
    // The operator appends to e itself and can be chained, so both texts must land in e in this
    // order.
    e << QStringLiteral("fifth") << QStringLiteral("sixth");
    e.addInfoLine(QStringLiteral("seventh"));
    QCOMPARE(e.getInfoLines(),
             QStringList({"first", "second", "third", "fourth", "fifth", "sixth", "seventh"}));

    // Thrown and caught by value, as the loaders do.
    try {
        throw QUVException(SeverityError, SrcScriptProject, QStringLiteral("bad archive"));
    } catch (QUVException caught) {
        // The handler holds its own non-const copy, so it can still set the RS before passing the
        // exception on.
        caught.setRS(3);
        QCOMPARE(caught.getInfoLines(), QStringList{"bad archive"});
        QCOMPARE(caught.getRS(), 3);
    }
}

void tst_QUVException::copiesAreIndependent()
{
    QUVException a(SeverityWarning, SrcCommon, QStringLiteral("one"));
    QUVException b = a;
    b.addInfoLine(QStringLiteral("two"));
    b.setErrorCode(QuvErrorFormat);
    // Lines and code changed in b must not reach a, even if the two share their data until the
    // first write.
    QCOMPARE(a.getInfoLines(), QStringList{"one"});
    QCOMPARE(int(a.getErrorCode()), 0);
    QCOMPARE(b.getInfoLines().size(), 2);
}

void tst_QUVException::clientVersion()
{
    const Version v = QUVClient::version();
    QCOMPARE(v.majorVersion(), 2);
    QCOMPARE(v.minorVersion(), 0);
    QCOMPARE(v.toString(), QStringLiteral("2.0"));
    QCOMPARE(QUVClient::version(), v);
    QCOMPARE(QUVClient::databaseVersion(), 133042);
    QCOMPARE(QUVClient::scannerRoomDbVersion(), 44);
}

// Runs the tests on a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(tst_QUVException)
#include "tst_quvexception.moc"
