// Fuzz target over the script server's decoders: the first byte chooses a SOAP body or a REST
// call. A SOAP body either is refused with a reason or decodes to the one input element of a
// method, and the reply built from that request is well-formed XML again; a REST body either
// is refused or decodes and encodes back to JSON that parses; path matching never fails hard.
#include "scriptrestservice.h"
#include "scriptsoapservice.h"

#include <QJsonDocument>
#include <QXmlStreamReader>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {
// Names the broken rule, so that a reproducer tells what it shows.
void check(bool condition, const char *rule)
{
    if (!condition) {
        std::fprintf(stderr, "scriptservices: %s\n", rule);
        abort();
    }
}

const ScriptSOAPService &service()
{
    static ScriptSOAPService *soap = [] {
        const QString ns = QStringLiteral("urn:fuzz");
        ScriptSOAPStruct criteria(QStringLiteral("Criteria"), ns);
        criteria.addMember(QStringLiteral("Field"), ns, ScriptSOAPDataType(4));
        criteria.addMember(QStringLiteral("Value"), ns, ScriptSOAPDataType(2));
        ScriptSOAPStruct request(QStringLiteral("QueryRequest"), ns);
        request.addMember(QStringLiteral("CriteriaList"), ns, ScriptSOAPArray(criteria, QStringLiteral("Criteria")));
        request.addMember(QStringLiteral("Limit"), ns, ScriptSOAPDataType(2));
        request.addMember(QStringLiteral("When"), ns, ScriptSOAPDataType(7));
        request.addMember(QStringLiteral("Blob"), ns, ScriptSOAPDataType(8));
        request.addMember(QStringLiteral("Flag"), ns, ScriptSOAPDataType(1));
        ScriptSOAPMethod method(QStringLiteral("Query"), ns);
        method.setSoapAction(QStringLiteral("Query"));
        method.addInputParameter(ScriptSOAPParameter(QStringLiteral("QueryRequest"), ns, request));
        method.addOutputParameter(ScriptSOAPParameter(QStringLiteral("QueryRequest"), ns, request));
        auto *s = new ScriptSOAPService;
        s->setName(QStringLiteral("Fuzz"), ns);
        s->addMethod(method, ScriptSOAPHandler());
        return s;
    }();
    return *soap;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const QByteArray body(reinterpret_cast<const char *>(data) + 1, int(size - 1));
    if (data[0] & 1) {
        int index = -1;
        QVariantMap request;
        QString error;
        if (!service().decodeRequest(body, QStringLiteral("Query"), &index, &request, &error)) {
            check(!error.isEmpty(), "a refusal names its reason");
            return 0;
        }
        check(index == 0, "the one method is found");
        check(request.keys() == QStringList{QStringLiteral("QueryRequest")}, "the request holds the input element");
        QXmlStreamReader xml(service().encodeReply(index, request));
        while (!xml.atEnd())
            xml.readNext();
        check(!xml.hasError(), "the reply is well-formed");
        return 0;
    }
    QVariant value;
    if (ScriptRESTService::decodeBody(body, &value)) {
        const QByteArray json = ScriptRESTService::encodeValue(value);
        check(!json.isEmpty(), "a decoded body encodes");
        if (value.type() == QVariant::Map || value.type() == QVariant::List)
            check(!QJsonDocument::fromJson(json).isNull(), "the encoded body parses");
    }
    QVariantMap parameters;
    ScriptRESTPath(QStringLiteral("/document/{DocId}")).match(QString::fromUtf8(body.left(256)), &parameters);
    check(parameters.size() <= 1, "one path parameter at most");
    return 0;
}
