#ifndef QUV_MAILMIME_H
#define QUV_MAILMIME_H

#include <QByteArray>
#include <QString>

class MailAddress;

// The pieces of an Internet mail that Message puts together: header values that are safe to
// send (no line breaks from outside text reach the header block) and body encodings.
namespace MailMime {

// The text as one header value: unchanged when it is short printable ASCII, otherwise as
// RFC 2047 "B" encoded words of UTF-8, each at most 75 characters and folded onto continuation
// lines. Line breaks and other control characters become blanks first. `used` is the length
// of the header name and ": " in front of it, for the first line's budget.
QByteArray encodeText(const QString &text, int used = 0);
// An address for an address header: the display name as a quoted string or encoded words,
// then "<address>"; the bare address without a name.
QByteArray encodeAddress(const MailAddress &address);
// Base64 in lines of 76 characters, each ended by CRLF.
QByteArray base64Lines(const QByteArray &data);
// The bytes with every line ending turned into CRLF.
QByteArray toCrlf(const QByteArray &data);
// A media type "type/subtype" made of token characters, else "application/octet-stream", so a
// caller's content type can never add header lines or parameters.
QByteArray safeContentType(const QString &contentType);
// Content-Disposition and Content-Type name parameters for an attachment file name.
QByteArray fileNameParameters(const QString &name, const QByteArray &parameter);

} // namespace MailMime

#endif
