// Fuzz target over the scheduler's side of the task-status channel: the reports a child sends,
// framed as the channel's server frames them, then read as the scheduler reads them. A report
// without the run's exact token never counts, "Started" is never relayed, and what is relayed
// is one status line and one "Action" line that carries the report's action and nothing more.
#include "httpmessageparser.h"
#include "scheduleprocess.h"

#include <cstdint>
#include <cstdlib>

namespace {

const QByteArray Token = "0123456789abcdef0123456789abcdef";

void check(bool condition)
{
    if (!condition)
        abort();
}

void readReport(const QHttpRequestHeader &header, bool relaying)
{
    if (!ScheduleProcess::reportCarriesToken(Token, header)) {
        check(header.value(QStringLiteral("Task-Token")).toLatin1() != Token);
        return;
    }
    check(header.value(QStringLiteral("Task-Token")).toLatin1() == Token);
    QHttpResponseHeader response;
    const QString action = header.value(QStringLiteral("Action"));
    if (!ScheduleProcess::relayedReport(header, relaying, &response)) {
        check(!relaying || action == QLatin1String("Started"));
        return;
    }
    check(relaying && action != QLatin1String("Started"));
    const QString text = response.toString();
    check(text.count(QLatin1String("\r\n")) == 3);
    const QHttpResponseHeader again(text);
    check(again.isValid() && again.statusCode() == 200 && again.values().size() == 1);
    check(again.value(QStringLiteral("Action")) == action.trimmed());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    // The first byte picks the slice size and whether a connection asked for the run.
    const qint64 slice = 1 + (data[0] & 0x0f);
    const bool relaying = data[0] & 0x10;
    const char *bytes = reinterpret_cast<const char *>(data + 1);
    const qint64 length = qint64(size - 1);
    HttpMessageParser parser(HttpMessageParser::Requests);
    qint64 at = 0;
    while (at < length) {
        const qint64 used = parser.feed(bytes + at, qMin(slice, length - at));
        at += used;
        if (parser.hasMessage()) {
            QByteArray body;
            const QHttpRequestHeader header = parser.takeRequest(&body);
            readReport(header, relaying);
            continue;
        }
        if (parser.hasError() || used == 0)
            break;
    }
    return 0;
}
