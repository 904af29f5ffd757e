// Outside bytes as a request to the dump helper: the header up to the first empty line, the
// body after it, decoded as the helper decodes an "Entries" request (its "Rows" header and that
// many rows in the backup's row form). Every input must end with rows or a refusal, never a
// crash or an allocation that the header's number asks for and the body does not hold. The same
// body is spelled for the binary bulk load into columns of the forms that the header "Forms"
// names (one digit each), or of every form: what that path takes, the checked reader takes too,
// and its tuples hold one field per column within their bytes.
#include "copyrows.h"
#include "dbpumpserver.h"
#include "qhttprequestheader.h"

#include <QLoggingCategory>
#include <QtEndian>

#include <cstdint>
#include <cstdlib>

namespace {

QVector<CopyRows::Column> formsOf(const QString &text)
{
    QVector<CopyRows::Column> forms;
    const int kinds = int(CopyRows::Column::Date) + 1;
    for (const QChar c : text) {
        if (c.isDigit())
            forms << CopyRows::Column(c.digitValue() % kinds);
    }
    if (forms.isEmpty()) {
        for (int i = 1; i < kinds; ++i)
            forms << CopyRows::Column(i);
    }
    return forms;
}

// Whole tuples of that many fields, nothing after them.
bool wellFormed(const QByteArray &tuples, int rows, int fields)
{
    const uchar *p = reinterpret_cast<const uchar *>(tuples.constData());
    const uchar *end = p + tuples.size();
    for (int r = 0; r < rows; ++r) {
        if (end - p < 2 || qFromBigEndian<qint16>(p) != fields)
            return false;
        p += 2;
        for (int f = 0; f < fields; ++f) {
            if (end - p < 4)
                return false;
            const qint32 length = qFromBigEndian<qint32>(p);
            p += 4;
            if (length < -1 || end - p < qMax(0, length))
                return false;
            p += qMax(0, length);
        }
    }
    return p == end;
}

} // namespace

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
    const QVector<CopyRows::Column> forms = formsOf(header.value(QStringLiteral("Forms")));
    // As the helper asks it: for a batch of rows that the header counts.
    bool counted = false;
    const int count = header.value(QStringLiteral("Rows")).toInt(&counted);
    QByteArray tuples("x");
    if (counted && count > 0 && CopyRows::spell(body, count, forms, &tuples)) {
        if (!decoded || !tuples.startsWith('x') || !wellFormed(tuples.mid(1), count, forms.size()))
            abort();
    } else if (tuples != "x") {
        abort();
    }
    return 0;
}
