#include "quvenvelopedata.h"
#include "quvguid.h"
#include "warnings.h"

#include <QCryptographicHash>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <QtTest>

#include <algorithm>
#include <vector>

class tst_Guid : public QObject
{
    Q_OBJECT

private:
    // A million ids as 128-bit numbers, sorted: small and quick enough for a uniqueness check.
    template <typename MakeHex>
    static bool allDistinct(int count, MakeHex makeHex)
    {
        std::vector<std::pair<quint64, quint64>> keys;
        keys.reserve(static_cast<size_t>(count));
        for (int i = 0; i < count; ++i) {
            const QByteArray hex = makeHex();
            bool high = false, low = false;
            keys.emplace_back(hex.left(16).toULongLong(&high, 16), hex.mid(16).toULongLong(&low, 16));
            if (hex.size() != 32 || !high || !low)
                return false;
        }
        std::sort(keys.begin(), keys.end());
        return std::adjacent_find(keys.begin(), keys.end()) == keys.end();
    }

private slots:
    void initTestCase()
    {
        // Both makers log every call; a million debug lines would only slow the run down.
        QLoggingCategory::setFilterRules(QStringLiteral("quv.envelope.debug=false"));
        // With TZ unset the C library rereads the zone file for every local time; naming the same
        // file once keeps the million-id run short without changing the zone.
        if (qEnvironmentVariableIsEmpty("TZ"))
            qputenv("TZ", ":/etc/localtime");
    }

    void guidForm()
    {
        const QRegularExpression form(QStringLiteral("^\\{[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\\}$"));
        QSet<QChar> versionDigits, variantDigits;
        for (int i = 0; i < 2000; ++i) {
            const QString guid = QUVGuid::getMSStyleGuid();
            QVERIFY2(form.match(guid).hasMatch(), qPrintable(guid));
            versionDigits.insert(guid.at(15));
            variantDigits.insert(guid.at(20));
        }
        // No version or variant bits are forced: those digits take every value.
        QCOMPARE(versionDigits.size(), 16);
        QCOMPARE(variantDigits.size(), 16);
    }

    void guidsAreUnique()
    {
        QVERIFY(allDistinct(1000000, [] { return QUVGuid::getMSStyleGuid().remove(QLatin1Char('-')).mid(1, 32).toLatin1(); }));
    }

    void documentIdIsDigestOfGuidTimeAndSeed_data()
    {
        QTest::addColumn<QString>("seed");
        QTest::newRow("empty") << QString();
        QTest::newRow("text") << QStringLiteral("invoice 4711");
        QTest::newRow("non-latin") << QStringLiteral("счёт №5 – 日本");
    }
    void documentIdIsDigestOfGuidTimeAndSeed()
    {
        QFETCH(QString, seed);
        QLoggingCategory::setFilterRules(QStringLiteral("quv.envelope.debug=true"));
        MessageLog log;
        const QString id = QUVEnvelopeData::createDocumentId(seed);
        QLoggingCategory::setFilterRules(QStringLiteral("quv.envelope.debug=false"));
        QVERIFY(QRegularExpression(QStringLiteral("^[0-9a-f]{32}$")).match(id).hasMatch());

        const QString seedPrefix = QStringLiteral("QUVEnvelopeData::createDocumentId(): seed ");
        QString seedText;
        for (const QString &line : log.debugLines()) {
            if (line.startsWith(seedPrefix))
                seedText = line.mid(seedPrefix.size());
        }
        // GUID (38) + local time "yyyyMMddhhmmsszzz" (17) + the caller's seed.
        QVERIFY(QRegularExpression(QStringLiteral("^\\{[0-9a-f-]{36}\\}\\d{17}")).match(seedText).hasMatch());
        QCOMPARE(seedText.mid(55), seed);
        QCOMPARE(id, QString::fromLatin1(QCryptographicHash::hash(seedText.toUtf8(), QCryptographicHash::Md5).toHex()));
        QCOMPARE(log.debugLines().last(), QStringLiteral("QUVEnvelopeData::createDocumentId(): end ") + id);
    }

    void documentIdsAreUnique()
    {
        // Same seed, many ids within each millisecond: the fresh GUID keeps them apart.
        QVERIFY(allDistinct(1000000, [] { return QUVEnvelopeData::createDocumentId(QStringLiteral("same")).toLatin1(); }));
    }
};

QTEST_GUILESS_MAIN(tst_Guid)
#include "tst_guid.moc"
