// Mail message documents come from clients (the "mailMessage" parameter) and from the mail
// folder. Reading must end in a message or a refusal; an accepted message must write a document
// that reads back to the same document, and its Internet form must keep every outside text out
// of the header lines: CRLF endings only, no Bcc header, no line longer than 998 characters.
#include "message.h"

#include <QByteArray>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), int(size));
    Message m;
    if (!m.fromByteArray(bytes))
        return 0;
    const QByteArray once = m.toByteArray();
    Message again;
    if (!again.fromByteArray(once) || again.toByteArray() != once)
        abort();
    QString error;
    const QByteArray mime = m.toMime(&error);
    if (mime.isEmpty())
        return 0;
    const int end = mime.indexOf("\r\n\r\n");
    if (end < 0)
        abort();
    for (const QByteArray &line : mime.left(end + 2).split('\n')) {
        if (line.isEmpty())
            continue;
        // The only CR of a line is its last byte.
        if (line.indexOf('\r') != line.size() - 1 || line.size() > 999 || line.startsWith("Bcc:"))
            abort();
    }
    return 0;
}
