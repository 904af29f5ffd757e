// The libxml2 string adapter: the same UTF-8 text whichever way it came in.
#include "xmlstring.h"

#include <QtTest>

#include <libxml/globals.h>

class tst_XmlString : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void forms();
    void nullText();
};

// Builds the same text through four constructors and holds each result to the same checks, so none
// may differ in encoding or length.
void tst_XmlString::forms()
{
    const QString text = QStringLiteral("Žiga & <ß>");
    const QByteArray utf8 = text.toUtf8();
    const XmlString fromQString(text);
    const XmlString fromBytes(utf8);
    const XmlString fromC(utf8.constData());
    // This one is handed a heap copy made by xmlStrdup(), which the test does not free itself.
    const XmlString taken(xmlStrdup(reinterpret_cast<const xmlChar *>(utf8.constData())));
    for (const XmlString *s : {&fromQString, &fromBytes, &fromC, &taken}) {
        QVERIFY(!s->isNull());
        QCOMPARE(s->toString(), text);
        QCOMPARE(QString(*s), text);
        // The length counts UTF-8 bytes, not characters: the ten characters here take 12 bytes, as
        // Ž and ß need two each.
        QCOMPARE(s->length(), utf8.size());
        QCOMPARE(QByteArray(s->c_str()), utf8);
        QVERIFY(*s == reinterpret_cast<const xmlChar *>(utf8.constData()));
        QVERIFY(*s != reinterpret_cast<const xmlChar *>("other"));
        QVERIFY(xmlStrEqual(s->xml(), reinterpret_cast<const xmlChar *>(utf8.constData())));
    }
}

void tst_XmlString::nullText()
{
    // The cast selects the xmlChar pointer constructor.
    const XmlString taken(static_cast<xmlChar *>(nullptr));
    QVERIFY(taken.isNull());
    QVERIFY(taken == nullptr);
    QVERIFY(XmlString(QString()).isNull());
    // Empty text is not null: it has length 0 but still a pointer.
    QVERIFY(!XmlString(QStringLiteral("")).isNull());
    QVERIFY(XmlString(QStringLiteral("")) != nullptr);
    QCOMPARE(XmlString(QStringLiteral("")).length(), 0);
}

QTEST_GUILESS_MAIN(tst_XmlString)
#include "tst_xmlstring.moc"
