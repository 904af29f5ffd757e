#ifndef QUV_BASE64_H
#define QUV_BASE64_H

#include <QByteArray>

// Base64 text of `data`. With `standard` the standard alphabet with "=" padding, otherwise the
// URL alphabet without padding. A non-empty `lineBreak` is put after every 76 characters.
QByteArray qToBase64(const QByteArray &data, bool standard = true, const QByteArray &lineBreak = QByteArray());

#endif
