#ifndef QUV_GENERATEID_H
#define QUV_GENERATEID_H

#include <QString>

// A fresh id no one can guess: 40 lower-case hexadecimal digits, the SHA-1 of 32 bytes from
// OpenSSL's random source. Empty only when that source fails.
QString generateIdSha1();

#endif
