/*
 * Feeds rows to PostgreSQL through COPY FROM STDIN, on the libpq connection beneath an open Qt
 * database. Values are spelled one at a time into a byte buffer in COPY's text form; the tabs
 * between columns and the newline after a row are left to the caller. A stream is begun, sent any
 * number of buffers, then finished or aborted, and its open flag makes calls outside that order
 * harmless. Both endings drain the server's answers, because the connection takes no other
 * statement before that.
 */
#include "pgrestorecopy.h"

#include "pgconnection.h"

#include <QDateTime>

#include <libpq-fe.h>

#include <charconv>
#include <cstring>

namespace {

// Copies runs of plain bytes whole and breaks them only at the four characters that COPY's text
// form reserves. For a, tab, b it appends "a", then backslash and t, then "b". Scanning bytes is
// enough for UTF-8, since no byte of a multibyte character equals one of these.
void appendEscaped(QByteArray *line, const QByteArray &text)
{
    const char *p = text.constData();
    const char *end = p + text.size();
    const char *plain = p;
    for (; p < end; ++p) {
        const char c = *p;
        const char *escape = c == '\\' ? "\\\\" : c == '\n' ? "\\n" : c == '\r' ? "\\r" : c == '\t' ? "\\t" : nullptr;
        if (!escape)
            continue;
        line->append(plain, int(p - plain));
        line->append(escape, 2);
        plain = p + 1;
    }
    line->append(plain, int(end - plain));
}

// Two hex digits per byte value, so that a binary value is spelled with one load per byte.
struct HexPairs
{
    char pairs[256][2];
    HexPairs()
    {
        static const char digits[] = "0123456789abcdef";
        for (int i = 0; i < 256; ++i) {
            pairs[i][0] = digits[i >> 4];
            pairs[i][1] = digits[i & 15];
        }
    }
};

// The bytes 00 ff become \\x00ff; an empty value becomes \\x alone, which stays distinct from
// null.
void appendHex(QByteArray *line, const QByteArray &bytes)
{
    static const HexPairs hex;
    // The bytea input's hex form; its backslash doubled for the COPY text form.
    line->append("\\\\x", 3);
    const int start = line->size();
    const int count = bytes.size();
    line->resize(start + 2 * count);
    // Taken only after the resize, which may move the buffer.
    char *out = line->data() + start;
    const uchar *in = reinterpret_cast<const uchar *>(bytes.constData());
    for (const uchar *end = in + count; in < end; ++in, out += 2)
        memcpy(out, hex.pairs[*in], 2);
}

// Drains the answers, so that the connection is ready for the next statement whatever happened.
QString drain(PGconn *conn, bool *ok)
{
    QString error;
    while (PGresult *result = PQgetResult(conn)) {
        if (PQresultStatus(result) != PGRES_COMMAND_OK && error.isEmpty()) {
            error = PgConnection::errorText(conn, result);
            *ok = false;
        }
        PQclear(result);
    }
    return error;
}

} // namespace

bool PgRestoreCopy::available(const QSqlDatabase &db)
{
    return db.isOpen() && PgConnection::handle(db) != nullptr;
}

void PgRestoreCopy::appendValue(QByteArray *line, const QVariant &bound)
{
    // Null is a bare \N. A text of those same two characters comes out as \\N, because
    // appendEscaped doubles its backslash.
    if (!bound.isValid() || bound.isNull()) {
        line->append("\\N", 2);
        return;
    }
    // Numbers and texts are spelled without a temporary per value: the restore and the helper
    // write every value of every row through here.
    char digits[24];
    std::to_chars_result end{digits, std::errc()};
    switch (bound.userType()) {
    case QMetaType::QByteArray:
        appendHex(line, bound.toByteArray());
        return;
    case QMetaType::Bool:
        line->append(bound.toBool() ? "true" : "false");
        return;
    case QMetaType::Int:
        end = std::to_chars(digits, digits + sizeof digits, *static_cast<const int *>(bound.constData()));
        line->append(digits, int(end.ptr - digits));
        return;
    case QMetaType::LongLong:
        end = std::to_chars(digits, digits + sizeof digits, *static_cast<const qlonglong *>(bound.constData()));
        line->append(digits, int(end.ptr - digits));
        return;
    case QMetaType::Double: {
        // The shortest text that reads back as the same double, as Qt's own spelling is; the
        // server stores the same value from either.
        char number[32];
        const std::to_chars_result spelled = std::to_chars(number, number + sizeof number, *static_cast<const double *>(bound.constData()));
        line->append(number, int(spelled.ptr - number));
        return;
    }
    case QMetaType::QString:
        appendEscaped(line, static_cast<const QString *>(bound.constData())->toUtf8());
        return;
    default:
        appendEscaped(line, bound.toString().toUtf8());
        return;
    }
}

// A stream dropped before finish stores none of its rows; after finish or abort this does nothing.
PgRestoreCopy::CopyStream::~CopyStream()
{
    abort("rows not sent");
}

// The names are joined into the statement as they are, so they must come already quoted. The
// connection is borrowed and has to stay open for as long as the stream is. With binary set, the
// buffers sent must hold COPY's binary format, which appendValue does not produce.
bool PgRestoreCopy::CopyStream::begin(QSqlDatabase &db, const QString &quotedTable, const QStringList &quotedColumns,
                                      QString *error, bool binary)
{
    PGconn *conn = db.isOpen() ? PgConnection::handle(db) : nullptr;
    if (!conn) {
        *error = QStringLiteral("no PostgreSQL connection");
        return false;
    }
    const QByteArray statement = (QStringLiteral("copy ") + quotedTable + QStringLiteral(" (")
                                  + quotedColumns.join(QLatin1Char(',')) + QStringLiteral(") from stdin")
                                  + (binary ? QStringLiteral(" with (format binary)") : QString())).toUtf8();
    PGresult *start = PQexec(conn, statement.constData());
    if (!start || PQresultStatus(start) != PGRES_COPY_IN) {
        *error = PgConnection::errorText(conn, start);
        PQclear(start);
        bool ok = true;
        drain(conn, &ok);
        return false;
    }
    PQclear(start);
    m_conn = conn;
    m_bOpen = true;
    return true;
}

bool PgRestoreCopy::CopyStream::send(const QByteArray &lines, QString *error)
{
    PGconn *conn = static_cast<PGconn *>(m_conn);
    if (!m_bOpen)
        return false;
    if (lines.isEmpty() || PQputCopyData(conn, lines.constData(), lines.size()) == 1)
        return true;
    *error = PgConnection::errorText(conn, nullptr);
    // The error text is read first, as ending the copy runs further calls on the same connection.
    abort("rows not sent");
    return false;
}

bool PgRestoreCopy::CopyStream::finish(QString *error)
{
    PGconn *conn = static_cast<PGconn *>(m_conn);
    if (!m_bOpen)
        return false;
    // Cleared before the outcome is known, so the destructor won't end the copy a second time.
    m_bOpen = false;
    bool ok = PQputCopyEnd(conn, nullptr) == 1;
    if (!ok)
        *error = PgConnection::errorText(conn, nullptr);
    // The server's own refusal, such as a violated constraint, may arrive only here, and it
    // replaces a local error.
    const QString refused = drain(conn, &ok);
    if (!refused.isEmpty())
        *error = refused;
    return ok;
}

void PgRestoreCopy::CopyStream::abort(const char *reason)
{
    if (!m_bOpen)
        return;
    m_bOpen = false;
    PGconn *conn = static_cast<PGconn *>(m_conn);
    // A non-null reason makes the server fail the COPY, so the error that drain then returns is
    // expected and dropped.
    PQputCopyEnd(conn, reason);
    bool ok = true;
    drain(conn, &ok);
}
