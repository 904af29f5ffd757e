// Fuzz target over what an SQL-proxy client sends before the firewall lets it through: the
// handshake's proof header and the set-up message. A proof is taken only when it opens and
// begins with a time; a set-up message that is no JSON object is an empty map; the traffic
// log's form of relayed bytes never holds a control character.
#include "quvsqlproxysocket.h"
#include "quvsymetriccrypt.h"
#include "sqlproxywebsocket.h"

#include <QDateTime>
#include <QJsonDocument>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

void checkAt(bool condition, int line)
{
    if (!condition) {
        fprintf(stderr, "sqlproxysetup: check on line %d failed\n", line);
        abort();
    }
}
#define check(condition) checkAt((condition), __LINE__)

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), int(size));

    // The bytes as the proof header's text, and enciphered as a client would send them.
    QString version;
    if (SqlProxyWebSocket::readProof(QString::fromLatin1(bytes), &version)) {
        const QByteArray plain = QUVSymetricCrypt::decrypt(QByteArray::fromHex(bytes));
        check(!plain.isNull());
    }
    const QByteArray sealed = QUVSymetricCrypt::encrypt(bytes).toHex();
    const int nul = bytes.indexOf('\0');
    const QString text = QString::fromUtf8(nul < 0 ? bytes : bytes.left(nul));
    const bool timed = text.size() > 24 && QDateTime::fromString(text.left(24), Qt::ISODateWithMs).isValid();
    QString sealedVersion;
    check(SqlProxyWebSocket::readProof(QString::fromLatin1(sealed), &sealedVersion) == timed);
    if (timed)
        check(sealedVersion == text.mid(24));

    const QVariantMap setup = QUVSqlProxySocket::readSetup(bytes);
    if (!setup.isEmpty())
        check(QJsonDocument::fromVariant(setup).isObject());

    for (bool fromClient : {true, false}) {
        const QByteArray shown = QUVSqlProxySocket::printableTraffic(bytes, fromClient);
        for (char c : shown)
            check(uchar(c) >= 0x20);
    }
    return 0;
}
