// Fuzz target over the mapping of a JSON-RPC body to its call: the quick reader of UTF-8
// objects and the general reader it stands in for must name the same call, so both give the
// same answer; and every answer is one JSON object whose id is the call's id.
#include "rpcprocessor.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

void checkAt(bool condition, int line)
{
    if (!condition) {
        fprintf(stderr, "rpcrequest: check on line %d failed\n", line);
        abort();
    }
}
#define check(condition) checkAt((condition), __LINE__)

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static RpcProcessor processor;
    const QByteArray body(reinterpret_cast<const char *>(data), int(size));
    QHttpRequestHeader quick(QStringLiteral("POST"), QStringLiteral("/cgi-bin/rpc"));
    quick.setContentType(QStringLiteral("application/json"));
    QHttpResponseHeader quickHeader;
    const QByteArray quickAnswer = processor.processPostRequest(quick, body, quickHeader);

    QJsonParseError error{};
    const QJsonDocument answer = QJsonDocument::fromJson(quickAnswer, &error);
    check(error.error == QJsonParseError::NoError && answer.isObject());

    // The general reader, which the quick one must agree with wherever it reads at all.
    const QJsonDocument asJson = QJsonDocument::fromJson(body, &error);
    if (error.error == QJsonParseError::NoError && asJson.isObject() && !body.contains('\0')) {
        qputenv("CONTENT_TYPE", "application/json");
        QHttpResponseHeader generalHeader;
        const QByteArray generalAnswer = processor.processPostRequest(body, generalHeader);
        check(QJsonDocument::fromJson(generalAnswer).object().value(QStringLiteral("id"))
              == answer.object().value(QStringLiteral("id")));
        check(QJsonDocument::fromJson(generalAnswer).object().value(QStringLiteral("error"))
              == answer.object().value(QStringLiteral("error")));
    }
    return 0;
}
