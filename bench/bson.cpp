// BSON bridge against libbson alone, on the same 1 MB nested map in the same run:
//   stringify (variant -> canonical Extended JSON) vs bson_as_canonical_extended_json of the document,
//   parse (JSON -> variant) vs bson_new_from_json. Goal: within 2x of libbson.
// The binary form, which the gateway uses, is printed for information.
#include "bsonwrapper.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QtGlobal>

#include <bson/bson.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <utility>
#include <vector>

namespace {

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
    while (true) {
        for (int k = 0; k < 50; ++k)
            records << record(i++);
        map["records"] = records;
        map["count"] = i;
        if (BSonWrapper::stringify(map).size() >= 1024 * 1024)
            return map;
    }
}

// Ours and the reference run in turns, so that both see the same machine load; medians of each.
std::pair<double, double> compare(int runs, const std::function<void()> &ours, const std::function<void()> &reference)
{
    std::vector<double> a, b;
    ours();
    reference();
    for (int r = 0; r < runs; ++r) {
        QElapsedTimer timer;
        timer.start();
        ours();
        a.push_back(timer.nsecsElapsed() / 1e6);
        timer.restart();
        reference();
        b.push_back(timer.nsecsElapsed() / 1e6);
    }
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    return { a[a.size() / 2], b[b.size() / 2] };
}

double medianMs(int runs, const std::function<void()> &work)
{
    return compare(runs, work, [] {}).first;
}

void report(const char *what, double ours, double reference, const char *referenceName)
{
    std::printf("%-24s ours %8.2f ms   %-34s %8.2f ms   ratio %.2f\n", what, ours, referenceName, reference, ours / reference);
}

} // namespace

int main(int argc, char **argv)
{
    const int runs = argc > 1 ? std::max(3, atoi(argv[1])) : 15;
    const QVariantMap map = sample();
    const QByteArray binary = BSonWrapper::stringify(map);
    const QByteArray json = BSonWrapper::stringify(map, BSonValueFilter(), false);
    std::printf("data: BSON %d bytes, canonical Extended JSON %d bytes, median of %d runs\n", binary.size(), json.size(), runs);

    bson_t document;
    if (!bson_init_static(&document, reinterpret_cast<const uint8_t *>(binary.constData()), size_t(binary.size())))
        return 1;

    volatile size_t sink = 0;
    const auto stringify = compare(
        runs, [&] { sink += size_t(BSonWrapper::stringify(map, BSonValueFilter(), false).size()); },
        [&] {
            size_t length = 0;
            char *text = bson_as_canonical_extended_json(&document, &length);
            sink += length;
            bson_free(text);
        });
    const auto parse = compare(
        runs,
        [&] {
            bool ok = false;
            sink += size_t(BSonWrapper::parse(json, BSonValueFilter(), false, &ok).toMap().size());
        },
        [&] {
            bson_error_t error;
            bson_t *parsed = bson_new_from_json(reinterpret_cast<const uint8_t *>(json.constData()), json.size(), &error);
            sink += parsed ? parsed->len : 0;
            bson_destroy(parsed);
        });
    const double oursStringify = stringify.first, refStringify = stringify.second;
    const double oursParse = parse.first, refParse = parse.second;
    report("stringify (JSON)", oursStringify, refStringify, "bson_as_canonical_extended_json");
    report("parse (JSON)", oursParse, refParse, "bson_new_from_json");

    const double oursBinaryOut = medianMs(runs, [&] { sink += size_t(BSonWrapper::stringify(map).size()); });
    const double oursBinaryIn = medianMs(runs, [&] { sink += size_t(BSonWrapper::parse(binary).toMap().size()); });
    std::printf("%-24s ours %8.2f ms\n%-24s ours %8.2f ms\n", "stringify (binary)", oursBinaryOut, "parse (binary)", oursBinaryIn);
    const bool withinGoal = oursStringify <= 2 * refStringify && oursParse <= 2 * refParse;
    std::printf("goal (within 2x): %s\n", withinGoal ? "met" : "missed");
    return 0;
}
