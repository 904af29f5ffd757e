/*
 * Makes random ids in hexadecimal; the result of RAND_bytes is checked first, since after a
 * failure the buffer cannot be used.
 */
#include "generateid.h"

#include <QCryptographicHash>
#include <QDebug>

#include <openssl/rand.h>

QString generateIdSha1()
{
    unsigned char bytes[32];
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
        qWarning() << "generateIdSha1: no random bytes";
        return QString();
    }
    const QByteArray raw(reinterpret_cast<const char *>(bytes), sizeof bytes);
    return QString::fromLatin1(QCryptographicHash::hash(raw, QCryptographicHash::Sha1).toHex());
}
