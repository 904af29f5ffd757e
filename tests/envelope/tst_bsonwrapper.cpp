#include "bsonreader.h"
#include "bsonwrapper.h"
#include "warnings.h"

#include <QBuffer>
#include <QDateTime>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegExp>
#include <QtTest>

#include <bson/bson.h>

#include <limits>

namespace {

// QVariant's == treats 1 and 1LL (or a map and a one-entry hash) as equal; the type rules
// are the point here, so types are compared all the way down.
bool sameTyped(const QVariant &a, const QVariant &b, QString *where)
{
    if (a.userType() != b.userType()) {
        *where = QStringLiteral("type %1 vs %2").arg(a.typeName(), b.typeName());
        return false;
    }
    if (a.type() == QVariant::Map) {
        const QVariantMap ma = a.toMap(), mb = b.toMap();
        if (ma.keys() != mb.keys()) {
            *where = QStringLiteral("keys %1 vs %2").arg(ma.keys().join(','), mb.keys().join(','));
            return false;
        }
        for (auto it = ma.cbegin(); it != ma.cend(); ++it) {
            if (!sameTyped(it.value(), mb.value(it.key()), where)) {
                where->prepend(it.key() + QLatin1String(": "));
                return false;
            }
        }
        return true;
    }
    if (a.type() == QVariant::List) {
        const QVariantList la = a.toList(), lb = b.toList();
        if (la.size() != lb.size()) {
            *where = QStringLiteral("list size %1 vs %2").arg(la.size()).arg(lb.size());
            return false;
        }
        for (int i = 0; i < la.size(); ++i) {
            if (!sameTyped(la.at(i), lb.at(i), where)) {
                where->prepend(QStringLiteral("[%1] ").arg(i));
                return false;
            }
        }
        return true;
    }
    if (a != b) {
        *where = QStringLiteral("value %1 vs %2").arg(a.toString(), b.toString());
        return false;
    }
    return true;
}

#define COMPARE_TYPED(actual, expected)                                                            \
    do {                                                                                           \
        QString where;                                                                             \
        QVERIFY2(sameTyped(actual, expected, &where), qPrintable(where));                          \
    } while (false)

template <typename Build>
QByteArray documentBytes(Build build)
{
    bson_t document;
    bson_init(&document);
    build(&document);
    const QByteArray bytes(reinterpret_cast<const char *>(bson_get_data(&document)), int(document.len));
    bson_destroy(&document);
    return bytes;
}

// A document with `levels` embedded documents nested below the root, built in one pass.
QByteArray nested(int levels)
{
    QByteArray doc;
    doc.reserve(8 * levels + 5);
    for (int k = levels; k >= 1; --k) {
        const qint32 length = 5 + 8 * k;
        doc.append(reinterpret_cast<const char *>(&length), 4);
        doc.append("\x03" "a\0", 3);
    }
    doc.append("\x05\0\0\0\0", 5);
    doc.append(QByteArray(levels, '\0'));
    return doc;
}

QVariantMap sampleMap()
{
    QVariantMap inner { { "flag", true }, { "ratio", 0.25 }, { "when", QDateTime::fromMSecsSinceEpoch(1700000000123) } };
    return QVariantMap {
        { "a", 1 },
        { "b", QStringLiteral("zwei – 二") },
        { "big", qlonglong(1) << 40 },
        { "bytes", QByteArray("\x00\x01\xff", 3) },
        { "inner", inner },
        { "list", QVariantList { 1, QStringLiteral("x"), QVariant(), QVariantList { false } } },
        { "empty map", QVariantMap() },
        { "empty list", QVariantList() },
    };
}

} // namespace

class tst_BSonWrapper : public QObject
{
    Q_OBJECT

private slots:
    void roundTrip_data()
    {
        QTest::addColumn<QVariant>("value");
        QTest::addColumn<bool>("binary");
        for (bool binary : { true, false }) {
            const char *form = binary ? "binary" : "json";
            QTest::addRow("%s: a int, b string", form) << QVariant(QVariantMap { { "a", 1 }, { "b", "text" } }) << binary;
            QTest::addRow("%s: nested", form) << QVariant(sampleMap()) << binary;
            QTest::addRow("%s: string", form) << QVariant(QStringLiteral("just text")) << binary;
            QTest::addRow("%s: double", form) << QVariant(-1.5e300) << binary;
            QTest::addRow("%s: int min", form) << QVariant(std::numeric_limits<int>::min()) << binary;
            QTest::addRow("%s: int64 max", form) << QVariant(std::numeric_limits<qlonglong>::max()) << binary;
            QTest::addRow("%s: list", form) << QVariant(QVariantList { 1, 2.5, "three" }) << binary;
            QTest::addRow("%s: bytes", form) << QVariant(QByteArray(300, '\x7f')) << binary;
        }
    }
    void roundTrip()
    {
        QFETCH(QVariant, value);
        QFETCH(bool, binary);
        bool ok = false;
        const QByteArray data = BSonWrapper::stringify(value, BSonValueFilter(), binary);
        QVERIFY(!data.isEmpty());
        COMPARE_TYPED(BSonWrapper::parse(data, BSonValueFilter(), binary, &ok), value);
        QVERIFY(ok);
    }

    void typeRules_data()
    {
        QTest::addColumn<QVariant>("value");
        QTest::addColumn<QVariant>("expected");
        QTest::newRow("single-key map gives its value") << QVariant(QVariantMap { { "a", 1 } }) << QVariant(1);
        QTest::newRow("char gives string") << QVariant(QChar(0x263A)) << QVariant(QStringLiteral("\u263A"));
        QTest::newRow("string list gives list of strings")
            << QVariant(QStringList { "x", "" }) << QVariant(QVariantList { "x", "" });
        QTest::newRow("small uint gives int") << QVariant(5u) << QVariant(5);
        QTest::newRow("uint 2^31 keeps its value") << QVariant(2147483648u) << QVariant(qlonglong(2147483648LL));
        QTest::newRow("uint max keeps its value") << QVariant(std::numeric_limits<uint>::max()) << QVariant(qlonglong(4294967295LL));
        QTest::newRow("ulonglong gives longlong") << QVariant(qulonglong(7)) << QVariant(qlonglong(7));
        QTest::newRow("ulonglong 2^63-1") << QVariant(qulonglong(std::numeric_limits<qlonglong>::max()))
                                         << QVariant(std::numeric_limits<qlonglong>::max());
        QTest::newRow("empty key takes the default key")
            << QVariant(QVariantMap { { "", 1 }, { "b", 2 } }) << QVariant(QVariantMap { { "Int32", 1 }, { "b", 2 } });
        QTest::newRow("null string entry is left out")
            << QVariant(QVariantMap { { "a", QString() }, { "b", 2 }, { "c", 3 } }) << QVariant(QVariantMap { { "b", 2 }, { "c", 3 } });
        QTest::newRow("null string in a list is an empty string")
            << QVariant(QVariantList { QString(), QVariant() }) << QVariant(QVariantList { QString(""), QVariant() });
        QTest::newRow("embedded NUL cuts the string")
            << QVariant(QStringLiteral("ab") + QChar(0) + QStringLiteral("cd")) << QVariant(QStringLiteral("ab"));
        QTest::newRow("empty map reads as nothing") << QVariant(QVariantMap()) << QVariant();
        QTest::newRow("invalid date-time in a list is null")
            << QVariant(QVariantList { QDateTime(), 1 }) << QVariant(QVariantList { QVariant(), 1 });
    }
    void typeRules()
    {
        QFETCH(QVariant, value);
        QFETCH(QVariant, expected);
        for (bool binary : { true, false }) {
            bool ok = false;
            COMPARE_TYPED(BSonWrapper::parse(BSonWrapper::stringify(value, BSonValueFilter(), binary), BSonValueFilter(), binary, &ok), expected);
            QVERIFY(ok);
        }
    }

    void jsonMembers_data()
    {
        QTest::addColumn<QVariant>("value");
        QTest::addColumn<QString>("member");
        QTest::addColumn<QString>("json");
        QTest::newRow("string") << QVariant("abc") << "String" << "\"abc\"";
        QTest::newRow("int") << QVariant(1) << "Int32" << "{\"$numberInt\":\"1\"}";
        QTest::newRow("longlong") << QVariant(qlonglong(-9)) << "Int64" << "{\"$numberLong\":\"-9\"}";
        QTest::newRow("large uint") << QVariant(3000000000u) << "Int64" << "{\"$numberLong\":\"3000000000\"}";
        QTest::newRow("double") << QVariant(2.5) << "Double" << "{\"$numberDouble\":\"2.5\"}";
        QTest::newRow("bool") << QVariant(true) << "Bool" << "true";
        QTest::newRow("char") << QVariant(QChar('z')) << "Char" << "\"z\"";
        QTest::newRow("bytes") << QVariant(QByteArray("hi")) << "Binary" << "{\"$binary\":{\"base64\":\"aGk=\",\"subType\":\"00\"}}";
        QTest::newRow("date") << QVariant(QDateTime::fromMSecsSinceEpoch(86400000, Qt::UTC)) << "Date"
                              << "{\"$date\":{\"$numberLong\":\"86400000\"}}";
        QTest::newRow("list") << QVariant(QVariantList { 1 }) << "Array" << "[{\"$numberInt\":\"1\"}]";
        QTest::newRow("string list") << QVariant(QStringList { "q" }) << "" << "[\"q\"]";
    }
    void jsonMembers()
    {
        QFETCH(QVariant, value);
        QFETCH(QString, member);
        QFETCH(QString, json);
        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(BSonWrapper::stringify(value, BSonValueFilter(), false), &error);
        QCOMPARE(error.error, QJsonParseError::NoError);
        const QJsonObject root = document.object();
        QCOMPARE(root.keys(), QStringList { member });
        QJsonObject wrapper;
        wrapper.insert(QStringLiteral("v"), root.value(member));
        QCOMPARE(QString::fromUtf8(QJsonDocument(wrapper).toJson(QJsonDocument::Compact)), "{\"v\":" + json + "}");
    }

    void filter()
    {
        QStringList seen;
        const BSonValueFilter filter = [&seen](const QString &key, const QVariant &value) -> QVariant {
            seen << key;
            if (key == QLatin1String("secret"))
                return QVariant();
            if (value.type() == QVariant::Int)
                return value.toInt() * 10;
            return value;
        };
        const QVariantMap map { { "a", 1 }, { "list", QVariantList { 2, "s" } }, { "secret", "pw" }, { "sub", QVariantMap { { "c", 3 } } } };
        bool ok = false;
        const QVariant back = BSonWrapper::parse(BSonWrapper::stringify(map, filter, true), BSonValueFilter(), true, &ok);
        COMPARE_TYPED(back, QVariant(QVariantMap { { "a", 10 }, { "list", QVariantList { 20, "s" } }, { "sub", QVariantMap { { "c", 30 } } } }));
        // Map entries by key in key order, list elements with an empty key.
        QCOMPARE(seen, (QStringList { "a", "list", "", "", "secret", "sub", "c" }));
        // A value that is not a map is written as it is.
        seen.clear();
        COMPARE_TYPED(BSonWrapper::parse(BSonWrapper::stringify(7, filter, true)), QVariant(7));
        QVERIFY(seen.isEmpty());
    }

    void unsupportedVariant_data()
    {
        QTest::addColumn<QVariant>("value");
        QTest::addColumn<QString>("message");
        QTest::newRow("hash") << QVariant(QVariantHash { { "a", 1 } }) << "Invalid Variant type";
        QTest::newRow("date") << QVariant(QDate(2020, 1, 2)) << "Invalid Variant type";
        QTest::newRow("time") << QVariant(QTime(3, 4)) << "Invalid Variant type";
        QTest::newRow("deep in a map") << QVariant(QVariantMap { { "a", QVariantList { QUrl("http://x") } }, { "b", 1 } })
                                       << "Invalid Variant type";
        QTest::newRow("ulonglong 2^63") << QVariant(qulonglong(1) << 63) << "Invalid number type";
        QTest::newRow("ulonglong max in a map")
            << QVariant(QVariantMap { { "n", std::numeric_limits<qulonglong>::max() }, { "m", 1 } }) << "Invalid number type";
    }
    void unsupportedVariant()
    {
        QFETCH(QVariant, value);
        QFETCH(QString, message);
        MessageLog log;
        try {
            BSonWrapper::stringify(value, BSonValueFilter(), true);
            QFAIL("no exception");
        } catch (const BSonException &e) {
            QCOMPARE(e.message(), message);
        }
        QCOMPARE(log.warnings().size(), 1);
    }

    void unsupportedBson_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<int>("type");
        QTest::addColumn<bool>("binary");
        QTest::newRow("object id, json") << QByteArray("{\"id\": {\"$oid\": \"5f1d7c3a2b9e4d0011223344\"}, \"n\": 1}") << 7 << false;
        QTest::newRow("object id") << documentBytes([](bson_t *d) {
            bson_oid_t oid;
            bson_oid_init_from_string(&oid, "5f1d7c3a2b9e4d0011223344");
            bson_append_oid(d, "id", -1, &oid);
        }) << 7 << true;
        QTest::newRow("timestamp") << documentBytes([](bson_t *d) { bson_append_timestamp(d, "t", -1, 1, 2); }) << 17 << true;
        QTest::newRow("decimal128 in a list") << documentBytes([](bson_t *d) {
            bson_t list;
            bson_decimal128_t dec;
            bson_decimal128_from_string("1.5", &dec);
            bson_append_array_begin(d, "l", -1, &list);
            bson_append_decimal128(&list, "0", -1, &dec);
            bson_append_array_end(d, &list);
        }) << 19 << true;
        QTest::newRow("max key") << documentBytes([](bson_t *d) { bson_append_maxkey(d, "k", -1); }) << 127 << true;
    }
    void unsupportedBson()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(int, type);
        QFETCH(bool, binary);
        MessageLog log;
        bool ok = false;
        try {
            BSonWrapper::parse(bytes, BSonValueFilter(), binary, &ok);
            QFAIL("no exception");
        } catch (const BSonException &e) {
            QCOMPARE(e.message(), QStringLiteral("Invalid BSON type"));
        }
        QVERIFY(!ok);
        QCOMPARE(log.warnings(), QStringList { QStringLiteral("Core::base::BSON::Reader::parse: Invalid BSON type=%1").arg(type) });
    }

    void readsOtherElements()
    {
        const QByteArray bytes = documentBytes([](bson_t *d) {
            bson_append_regex(d, "re", -1, "^a.c$", "i");
            bson_append_undefined(d, "undef", -1);
            const uint8_t uuid[16] = { 1, 2, 3 };
            bson_append_binary(d, "uuid", -1, BSON_SUBTYPE_UUID, uuid, 16);
            bson_append_int32(d, "dup", -1, 1);
            bson_append_int32(d, "dup", -1, 2);
            bson_append_date_time(d, "when", -1, 1000);
        });
        bool ok = false;
        const QVariantMap map = BSonWrapper::parse(bytes, BSonValueFilter(), true, &ok).toMap();
        QVERIFY(ok);
        QCOMPARE(map.value("re").toRegExp(), QRegExp("^a.c$"));
        QCOMPARE(map.value("re").toRegExp().caseSensitivity(), Qt::CaseSensitive);
        QVERIFY(map.contains("undef") && !map.value("undef").isValid());
        QCOMPARE(map.value("uuid").toByteArray(), QByteArray("\x01\x02\x03", 3) + QByteArray(13, '\0'));
        COMPARE_TYPED(map.value("dup"), QVariant(2));
        QCOMPARE(map.value("when").toDateTime().timeSpec(), Qt::LocalTime);
        QCOMPARE(map.value("when").toDateTime().toMSecsSinceEpoch(), qint64(1000));
    }

    void badInput_data()
    {
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<bool>("binary");
        QByteArray good = BSonWrapper::stringify(sampleMap());
        QByteArray badLength = good;
        badLength[0] = char(badLength.at(0) + 1);
        QByteArray badString = BSonWrapper::stringify(QVariantMap { { "s", "abc" }, { "t", 1 } });
        badString[7] = '\x7f'; // string length field of "s"
        QTest::newRow("not bson") << QByteArray("hello world") << true;
        QTest::newRow("length field off") << badLength << true;
        QTest::newRow("string length off") << badString << true;
        QTest::newRow("truncated") << good.left(good.size() - 3) << true;
        QTest::newRow("not json") << QByteArray("{ nope") << false;
        QTest::newRow("json, bad number") << QByteArray("{\"a\": {\"$numberInt\": \"x\"}}") << false;
        QTest::newRow("nested too deep") << nested(101) << true;
    }
    void badInput()
    {
        QFETCH(QByteArray, data);
        QFETCH(bool, binary);
        MessageLog log;
        bool ok = true;
        QVERIFY(!BSonWrapper::parse(data, BSonValueFilter(), binary, &ok).isValid());
        QVERIFY(!ok);
        QCOMPARE(log.warnings(), QStringList { "BSonReader::read: Invalid BSON document" });
    }

    void nestingLimit()
    {
        // A hundred levels below the root still read; a million do not crash the reader.
        bool ok = false;
        QVERIFY(BSonWrapper::parse(nested(100), BSonValueFilter(), true, &ok).isValid());
        QVERIFY(ok);
        MessageLog log;
        QVERIFY(!BSonWrapper::parse(nested(1000000), BSonValueFilter(), true, &ok).isValid());
        QVERIFY(!ok);
    }

    void emptyAndNull()
    {
        MessageLog log;
        QVERIFY(BSonWrapper::stringify(QVariant()).isEmpty());
        QVERIFY(BSonWrapper::stringify(QString()).isEmpty());
        bool ok = true;
        QVERIFY(!BSonWrapper::parse(QByteArray(), BSonValueFilter(), true, &ok).isValid());
        QVERIFY(ok); // untouched
        QCOMPARE(log.warnings(), (QStringList { "BSonWrapper::stringify: Input Variant is null ",
                                                "BSonWrapper::stringify: Input Variant is null ",
                                                "BSonWrapper::parse: No data" }));
    }

    void readCallbackReadsDevice()
    {
        const QByteArray bytes = BSonWrapper::stringify(sampleMap()) + BSonWrapper::stringify(QVariantMap { { "x", 1 }, { "y", 2 } });
        QBuffer buffer;
        buffer.setData(bytes);
        QVERIFY(buffer.open(QIODevice::ReadOnly));
        bson_reader_t *reader = bson_reader_new_from_handle(&buffer, &BSonReader::readDevice, [](void *) {});
        QList<QVariantMap> documents;
        bool eof = false;
        while (const bson_t *document = bson_reader_read(reader, &eof))
            documents << BSonReader(document).parseDocument();
        bson_reader_destroy(reader);
        QVERIFY(eof);
        QCOMPARE(documents.size(), 2);
        QCOMPARE(documents.at(1), (QVariantMap { { "x", 1 }, { "y", 2 } }));
    }

};

QTEST_GUILESS_MAIN(tst_BSonWrapper)
#include "tst_bsonwrapper.moc"
