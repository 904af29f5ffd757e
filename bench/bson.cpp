// BSON bridge against libbson alone, on the same 1 MB nested map in the same run:
//   stringify (variant -> canonical Extended JSON) vs bson_as_canonical_extended_json of the document,
//   parse (JSON -> variant) vs bson_new_from_json. Goal: within 2x of libbson.
// The binary form, which the gateway uses, is printed for information.
#include "benchcompare.h"
#include "bsonwrapper.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QtGlobal>

#include <bson/bson.h>

#include <cstdio>
#include <functional>

namespace {

// Every value is computed from i, so a given index yields the same record on each run. The fields
// mix the types the bridge has to map: nested maps and lists, strings with non-ASCII letters, int,
// 64-bit integer, double, bool, date, string list and bytes. Dropping one of them takes that type
// out of all the figures.
QVariantMap record(int i)
{
    QVariantMap address { { "street", QStringLiteral("Hauptstraße %1").arg(i) },
                          { "city", QStringLiteral("Zürich") },
                          { "zip", 8000 + i % 100 },
                          { "geo", QVariantList { 47.37 + i * 1e-4, 8.54 - i * 1e-4 } } };
    QVariantList lines;
    for (int j = 0; j < 6; ++j) {
        lines << QVariantMap { { "pos", j },
                               { "article", QStringLiteral("ART-%1-%2").arg(i).arg(j) },
                               { "qty", double(j) * 1.5 },
                               { "price", qlonglong(i) * 1000 + j },
                               { "taxed", j % 2 == 0 } };
    }
    // The id is i as eight hex digits, so 255 gives {000000ff-document}. The dates lie one minute
    // apart and are in UTC, independent of the machine's time zone. The attachment is one letter
    // repeated 64 times: i = 27 gives 'b'.
    return QVariantMap { { "id", QStringLiteral("{%1-document}").arg(i, 8, 16, QLatin1Char('0')) },
                         { "number", i },
                         { "created", QDateTime::fromMSecsSinceEpoch(1700000000000LL + i * 60000LL, Qt::UTC) },
                         { "subject", QStringLiteral("Invoice %1 for the quarter, with a longer subject line").arg(i) },
                         { "tags", QStringList { "invoice", "inbound", QString::number(i % 7) } },
                         { "address", address },
                         { "lines", lines },
                         { "attachment", QByteArray(64, char('a' + i % 26)) } };
}

QVariantMap sample()
{
    // Records are added until the BSON form reaches 1 MB.
    QVariantMap map;
    QVariantList records;
    int i = 0;
    // The whole map is serialized again for each size check, hence the 50 records per step. Both
    // keys are set anew before the check because the map holds its own value of the list, which
    // later appends do not change. The result overshoots 1 MB by less than one step.
    while (true) {
        for (int k = 0; k < 50; ++k)
            records << record(i++);
        map["records"] = records;
        map["count"] = i;
        if (BSonWrapper::stringify(map).size() >= 1024 * 1024)
            return map;
    }
}

// Ours and libbson in turns, warm-up thrown away; prints both and returns whether ours is within
// twice libbson's median.
bool compare(const char *what, int runs, const std::function<void()> &ours, const char *referenceName,
             const std::function<void()> &reference)
{
    // The inner lambda keeps only a reference to the work, so the function passed in must live
    // until the last round. It does here, since c.run() finishes inside compare(). Nanoseconds
    // divided by 1e6 give the milliseconds BenchCompare prints by default.
    auto timed = [](const std::function<void()> &work) {
        return [&work] {
            QElapsedTimer timer;
            timer.start();
            work();
            return timer.nsecsElapsed() / 1e6;
        };
    };
    BenchCompare c;
    const int o = c.addSide(std::string("ours, ") + what, timed(ours));
    const int r = c.addSide(referenceName, timed(reference));
    c.run(runs);
    c.printSides();
    // Sides are named by the indexes addSide returned. Medians of 9 ms for ours and 5 ms for
    // libbson give 1.8, which meets the goal; 11 ms against 5 ms gives 2.2 and misses it.
    return c.printRatio(o, r, 2.0);
}

} // namespace

int main(int argc, char **argv)
{
    // The count excludes the warm-up round. Text that is no number becomes 0 through atoi and is
    // raised to 3, the least number of rounds taken.
    const int runs = argc > 1 ? std::max(3, atoi(argv[1])) : 15;
    const QVariantMap map = sample();
    const QByteArray binary = BSonWrapper::stringify(map);
    const QByteArray json = BSonWrapper::stringify(map, BSonValueFilter(), false);
    std::printf("data: BSON %d bytes, canonical Extended JSON %d bytes, %d rounds each\n", binary.size(), json.size(), runs);

    bson_t document;
    // The static document reads the bytes of `binary` in place and copies nothing, so `binary`
    // must stay alive and unchanged while `document` is in use.
    if (!bson_init_static(&document, reinterpret_cast<const uint8_t *>(binary.constData()), size_t(binary.size())))
        return 1;

    // Each round adds its result's size here; the volatile writes keep the compiler from dropping
    // work whose result nobody reads.
    volatile size_t sink = 0;
    const bool stringifyMet = compare(
        "stringify (JSON)", runs, [&] { sink += size_t(BSonWrapper::stringify(map, BSonValueFilter(), false).size()); },
        "bson_as_canonical_extended_json", [&] {
            size_t length = 0;
            // The text is allocated by libbson and freed inside the timed round, just as our
            // side's byte array is destroyed within its own round.
            char *text = bson_as_canonical_extended_json(&document, &length);
            sink += length;
            bson_free(text);
        });
    const bool parseMet = compare(
        "parse (JSON)", runs,
        [&] {
            bool ok = false;
            sink += size_t(BSonWrapper::parse(json, BSonValueFilter(), false, &ok).toMap().size());
        },
        "bson_new_from_json", [&] {
            bson_error_t error;
            bson_t *parsed = bson_new_from_json(reinterpret_cast<const uint8_t *>(json.constData()), json.size(), &error);
            sink += parsed ? parsed->len : 0;
            bson_destroy(parsed);
        });

    // The binary form has no libbson counterpart doing the same work; for information only.
    BenchCompare binaryForm;
    binaryForm.addSide("ours, stringify (binary)", [&] {
        QElapsedTimer timer;
        timer.start();
        sink += size_t(BSonWrapper::stringify(map).size());
        return timer.nsecsElapsed() / 1e6;
    });
    binaryForm.addSide("ours, parse (binary)", [&] {
        QElapsedTimer timer;
        timer.start();
        sink += size_t(BSonWrapper::parse(binary).toMap().size());
        return timer.nsecsElapsed() / 1e6;
    });
    binaryForm.run(runs);
    binaryForm.printSides();
    std::printf("goal (within 2x): %s\n", stringifyMet && parseMet ? "met" : "MISSED");
    return 0;
}
