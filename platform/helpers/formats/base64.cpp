/*
 * Encodes the data first and then cuts the finished text into lines.
 */
#include "base64.h"

QByteArray qToBase64(const QByteArray &data, bool standard, const QByteArray &lineBreak)
{
    const QByteArray text = standard ? data.toBase64()
                                     : data.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
    if (lineBreak.isEmpty())
        return text;
    QByteArray out;
    // The break goes before each piece but the first, so none ends the text: 100 characters give
    // 76, a break, then 24.
    for (int i = 0; i < text.size(); i += 76) {
        if (i > 0)
            out += lineBreak;
        out += text.mid(i, 76);
    }
    return out;
}
