/*
 * Checks a source text that carries its translations: the choice of a translation by language, the
 * trip through QVariant, a byte stream and XML, and access through the meta-object. The lookup
 * test is driven by rows over one shared list, while the other two build their own values.
 * Translations are plain maps inside a QVariantList, so malformed entries are possible and are
 * tested as well.
 */
#include "localizedstring.h"
#include "variant.h"

#include <QMetaProperty>
#include <QTest>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>

namespace {

QVariantMap entry(const QString &locale, const QString &text)
{
    return QVariantMap{{QStringLiteral("locale"), locale}, {QStringLiteral("translation"), text}};
}

} // namespace

class tst_LocalizedString : public QObject
{
    Q_OBJECT

private slots:
    void tr_data();
    // Takes no argument, so it can stand as an overload beside the static tr() that Q_OBJECT
    // declares.
    void tr();
    void travelsAsValue();
    void partsReadableByTypeName();
};

void tst_LocalizedString::tr_data()
{
    QTest::addColumn<QVariantList>("translations");
    QTest::addColumn<QString>("language");
    QTest::addColumn<QString>("expected");

    // The locales mix bare languages, an underscore and a dash on purpose. EN_gb has to find
    // en-GB, de_AT falls back to de, and sl finds sl_SI.
    const QVariantList list{entry("de", "Betreff"), entry("sl_SI", "Zadeva"), entry("en-GB", "Subject (GB)"),
                            entry("fr", "")};
    QTest::newRow("exact") << list << "de" << "Betreff";
    QTest::newRow("exact with region") << list << "sl_SI" << "Zadeva";
    QTest::newRow("case and dash") << list << "EN_gb" << "Subject (GB)";
    QTest::newRow("region falls back to language") << list << "de_AT" << "Betreff";
    QTest::newRow("language finds a region") << list << "sl" << "Zadeva";
    QTest::newRow("no entry gives the source") << list << "it" << "Subject";
    // The fr entry is found but its text is empty, so the source is returned instead of a blank.
    QTest::newRow("empty translation gives the source") << list << "fr" << "Subject";
    QTest::newRow("empty language gives the source") << list << "" << "Subject";
    QTest::newRow("no translations") << QVariantList() << "de" << "Subject";
    QTest::newRow("entry that is no map") << QVariantList{QVariant(5)} << "de" << "Subject";
}

void tst_LocalizedString::tr()
{
    QFETCH(QVariantList, translations);
    QFETCH(QString, language);
    QFETCH(QString, expected);
    const LocalizedString text(QStringLiteral("Subject"), translations);
    QCOMPARE(text.tr(language), expected);
    QCOMPARE(text.source(), QStringLiteral("Subject"));
    QCOMPARE(text.translations(), translations);
}

void tst_LocalizedString::travelsAsValue()
{
    // XML parsers turn a raw CR LF into a single LF, so the text survives the trip only if the
    // carriage return is written as a character reference.
    const LocalizedString text(QStringLiteral("Hello\r\n"), {entry("de", "Hallo"), entry("sl", "Živjo")});
    const QVariant value = QVariant::fromValue(text);
    QCOMPARE(QString::fromLatin1(value.typeName()), QStringLiteral("LocalizedString"));
    QCOMPARE(value.userType(), QMetaType::type("LocalizedString"));

    QCOMPARE(Variant::byteArrayToVariantStream(Variant::variantToByteArrayStream(value)), value);

    QByteArray xml;
    QXmlStreamWriter w(&xml);
    Variant::writeVariant(w, QVariant(QVariantList{value, QVariant(1)}), QString());
    QXmlStreamReader r(xml);
    // Moves the reader onto the root element, where readVariant() is to start.
    QVERIFY(r.readNextStartElement());
    const QVariantList back = Variant::readVariant(r).toList();
    QCOMPARE(back.size(), 2);
    QCOMPARE(back.first().value<LocalizedString>(), text);
    QCOMPARE(back.first().toString(), QStringLiteral("Hello\r\n"));
}

// Readers elsewhere take the text apart knowing only the meta-type's name.
void tst_LocalizedString::partsReadableByTypeName()
{
    // Creating the variant registers the meta-type, so the lookup by name below also works when
    // this test runs alone.
    const QVariant value = QVariant::fromValue(LocalizedString(QStringLiteral("s"), {entry("de", "d")}));
    const QMetaObject *meta = QMetaType::metaObjectForType(QMetaType::type("LocalizedString"));
    QVERIFY(meta);
    const QMetaProperty source = meta->property(meta->indexOfProperty("source"));
    const QMetaProperty translations = meta->property(meta->indexOfProperty("translations"));
    // readOnGadget() needs a pointer to the object itself, which constData() gives; it points into
    // value, so value must outlive both reads.
    QCOMPARE(source.readOnGadget(value.constData()).toString(), QStringLiteral("s"));
    QCOMPARE(translations.readOnGadget(value.constData()).toList().size(), 1);
}

QTEST_GUILESS_MAIN(tst_LocalizedString)
#include "tst_localizedstring.moc"
