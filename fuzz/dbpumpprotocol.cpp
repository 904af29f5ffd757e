// Outside bytes as a request to the dump helper: the header up to the first empty line, the
// body after it, decoded as the helper decodes an "Entries" request (its "Rows" header and that
// many rows in the backup's row form). Every input must end with rows or a refusal, never a
// crash or an allocation that the header's number asks for and the body does not hold.
#include "dbpumpserver.h"
#include "qhttprequestheader.h"

#include <QLoggingCategory>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool quiet = [] {
        QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false\n*.warning=false"));
        return true;
    }();
    Q_UNUSED(quiet)
    const QByteArray input(reinterpret_cast<const char *>(data), int(size));
    const int end = input.indexOf("\r\n\r\n");
    const QByteArray head = end < 0 ? input : input.left(end + 2);
    const QByteArray body = end < 0 ? QByteArray() : input.mid(end + 4);
    const QHttpRequestHeader header(QString::fromLatin1(head));
    QList<QVariantList> rows;
    QByteArray answer;
    const bool decoded = DbPumpServer::decodeRows(header, body, &rows, &answer);
    // Rows as many as the header says, or a reason.
    if (decoded ? rows.size() != header.value(QStringLiteral("Rows")).toInt() : answer.isEmpty())
        abort();
    return 0;
}
