/*
 * Enciphers and deciphers byte arrays with AES-256-GCM and manages the installation's key file.
 * Both directions get their 32-byte key from cipherKey, which either hashes the caller's key or
 * loads the key file once into a state shared by the whole process under a mutex. Failure is
 * reported as a null array, so callers must tell null from empty. Setting another key file drops
 * the cached key, and the next use without a caller's key reads the file again.
 */
#include "quvsymetriccrypt.h"
#include "cryptoutil_p.h"
#include "secretfile.h"

#include <QDebug>
#include <QFile>
#include <QMutex>
#include <QMutexLocker>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cctype>


using namespace QuvCrypto;

namespace {

// First byte of each enciphered value; decryptWith refuses a value that starts with anything else.
const char versionByte = 1;
const int nonceSize = 12;
const int tagSize = 16;
const int keySize = 32;

// The key of every installation without a key file of its own, and of values stored before an
// installation had one: they still decipher with it when the file's key does not open them.
const char builtInKeyHex[] = "ced971075fe499d8c8b35d812f4b594b5394ff8959152813eba323a4f44a2276";

// Process-wide key cache. The mutex guards all the other fields, so hold it while reading or
// changing them.
struct KeyState
{
    QMutex mutex;
    QString path;
    bool pathSet = false;
    // Also set after a refused file, so the refusal sticks until setKeyFile resets it.
    bool loaded = false;
    QByteArray key;     // empty when the key file is refused
    bool fromFile = false;
};

KeyState &keyState()
{
    static KeyState state;
    return state;
}

// The caller must hold the state's mutex. A path from setKeyFile wins over the environment, which
// wins over the default.
QString configuredPath(KeyState &state)
{
    if (state.pathSet)
        return state.path;
    const QString env = qEnvironmentVariable("QUV_CRYPT_KEY_FILE");
    return env.isEmpty() ? QUVSymetricCrypt::defaultKeyFile() : env;
}

QByteArray keyFromHex(const QByteArray &text)
{
    const QByteArray trimmed = text.trimmed();
    if (trimmed.size() != keySize * 2)
        return QByteArray();
    // QByteArray::fromHex skips characters that are not hex digits, so without this check a
    // damaged text of 64 characters would give a key shorter than 32 bytes.
    for (char c : trimmed) {
        if (!isxdigit(static_cast<unsigned char>(c)))
            return QByteArray();
    }
    return QByteArray::fromHex(trimmed);
}

// The key file is a secret: it must belong to root or to us and be closed to everyone else.
QByteArray readKeyFile(const QString &path, bool *fromFile)
{
    QByteArray content;
    QString error;
    *fromFile = false;
    switch (SecretFile::read(path, &content, &error)) {
    case SecretFile::Missing:
        qWarning().noquote() << QStringLiteral("QUVSymetricCrypt::key: no key file %1; the built-in key is used. Set the"
                                               " key file (QUV_CRYPT_KEY_FILE) or install the service to make one")
                                    .arg(path);
        return keyFromHex(builtInKeyHex);
    case SecretFile::Ok:
        break;
    // A file that exists but is refused gives an empty key, not the built-in one, so encrypt
    // returns null instead of quietly using another key.
    default:
        qWarning().noquote() << "QUVSymetricCrypt::key: key file refused:" << error;
        return QByteArray();
    }
    const QByteArray key = keyFromHex(content);
    if (key.isEmpty())
        qWarning() << "QUVSymetricCrypt::key: key file does not hold 64 hex digits:" << path;
    *fromFile = !key.isEmpty();
    return key;
}

QByteArray cipherKey(const QByteArray &key, bool *fromFile = nullptr)
{
    if (fromFile)
        *fromFile = false;
    // SHA-256 turns a caller's key of any length into 32 bytes. The literal's zero byte is part of
    // the hashed prefix. The key file plays no part on this path and fromFile stays false.
    if (!key.isEmpty())
        return digest(EVP_sha256(), QByteArrayLiteral("quv symmetric key\0") + key);
    KeyState &state = keyState();
    // Held during the file read too, so threads arriving together load the key once.
    QMutexLocker lock(&state.mutex);
    if (!state.loaded) {
        state.key = readKeyFile(configuredPath(state), &state.fromFile);
        state.loaded = true;
    }
    if (fromFile)
        *fromFile = state.fromFile;
    return state.key;
}

} // namespace

QByteArray QUVSymetricCrypt::encrypt(const QByteArray &data, const QByteArray &key)
{
    const QByteArray k = cipherKey(key);
    if (k.size() != keySize)
        return QByteArray();
    // Layout is version, nonce, cipher text, tag: 29 bytes more than the plain text, so 5 bytes
    // become 34.
    QByteArray out(1 + nonceSize + data.size() + tagSize, Qt::Uninitialized);
    unsigned char *p = reinterpret_cast<unsigned char *>(out.data());
    p[0] = versionByte;
    // GCM breaks down when a nonce repeats under one key, so each call draws a new one and equal
    // plain texts encipher differently.
    if (RAND_bytes(p + 1, nonceSize) != 1)
        return QByteArray();
    CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    int total = 0;
    if (!ctx
        || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr,
                              reinterpret_cast<const unsigned char *>(k.constData()), p + 1) != 1
        || EVP_EncryptUpdate(ctx.get(), p + 1 + nonceSize, &len,
                             reinterpret_cast<const unsigned char *>(data.constData()),
                             data.size()) != 1)
        return QByteArray();
    total = len;
    if (EVP_EncryptFinal_ex(ctx.get(), p + 1 + nonceSize + total, &len) != 1)
        return QByteArray();
    total += len;
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, tagSize, p + 1 + nonceSize + total) != 1)
        return QByteArray();
    return out;
}

// Returns null on any failure and a non-null array on success, even for an empty plain text;
// decrypt relies on this to decide on its second attempt.
static QByteArray decryptWith(const QByteArray &data, const QByteArray &k)
{
    if (data.size() < 1 + nonceSize + tagSize || data.at(0) != versionByte)
        return QByteArray();
    if (k.size() != keySize)
        return QByteArray();
    const unsigned char *p = reinterpret_cast<const unsigned char *>(data.constData());
    // The size check above keeps this from going negative: 34 bytes leave 5, and 29 leave 0.
    const int cipherLen = data.size() - 1 - nonceSize - tagSize;
    QByteArray out(cipherLen, Qt::Uninitialized);
    unsigned char *o = reinterpret_cast<unsigned char *>(out.data());
    CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    if (!ctx
        || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr,
                              reinterpret_cast<const unsigned char *>(k.constData()), p + 1) != 1
        || EVP_DecryptUpdate(ctx.get(), o, &len, p + 1 + nonceSize, cipherLen) != 1)
        return QByteArray();
    int total = len;
    // The expected tag must be set before the final call, which compares it. The copy provides the
    // non-const pointer that the ctrl call takes.
    QByteArray tag(data.right(tagSize));
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, tagSize, tag.data()) != 1)
        return QByteArray();
    // The tag check happens here: a changed byte or a wrong key gives no plain text at all.
    if (EVP_DecryptFinal_ex(ctx.get(), o + total, &len) != 1)
        return QByteArray();
    total += len;
    out.resize(total);
    if (out.isNull())
        out = QByteArray("");   // an empty secret that deciphered is not a failure
    return out;
}

QByteArray QUVSymetricCrypt::decrypt(const QByteArray &data, const QByteArray &key)
{
    bool fromFile = false;
    const QByteArray k = cipherKey(key, &fromFile);
    const QByteArray plain = decryptWith(data, k);
    // Values written before the installation had its own key; the next write enciphers them
    // under the file's key.
    if (plain.isNull() && fromFile)
        return decryptWith(data, keyFromHex(builtInKeyHex));
    return plain;
}

// Unlike decrypt, never tries the built-in key: null also means that no key file is in use, or
// that the value was enciphered under a different key.
QByteArray QUVSymetricCrypt::decryptWithKeyFile(const QByteArray &data)
{
    bool fromFile = false;
    const QByteArray k = cipherKey(QByteArray(), &fromFile);
    return fromFile ? decryptWith(data, k) : QByteArray();
}

void QUVSymetricCrypt::setKeyFile(const QString &path)
{
    KeyState &state = keyState();
    QMutexLocker lock(&state.mutex);
    // An empty path goes back to the default (QUV_CRYPT_KEY_FILE or the default file).
    state.path = path;
    state.pathSet = !path.isEmpty();
    // Makes the next cipherKey call without a caller's key read the file at the new path.
    state.loaded = false;
    state.key.clear();
}

QString QUVSymetricCrypt::keyFile()
{
    KeyState &state = keyState();
    QMutexLocker lock(&state.mutex);
    return configuredPath(state);
}

QString QUVSymetricCrypt::defaultKeyFile()
{
    return QStringLiteral("/etc/quvzarn/quvcrypt.key");
}

bool QUVSymetricCrypt::installKeyFile(const QString &path)
{
    // An existing file is kept whatever it holds, since replacing its key would make values
    // enciphered under it unreadable.
    if (QFile::exists(path))
        return true;
    unsigned char key[keySize];
    if (RAND_bytes(key, keySize) != 1) {
        qWarning("QUVSymetricCrypt::installKeyFile: no random key could be made");
        return false;
    }
    const QByteArray hex = QByteArray(reinterpret_cast<const char *>(key), keySize).toHex();
    OPENSSL_cleanse(key, keySize);
    QString error;
    // keyFromHex trims the trailing newline, so the file still reads as 64 digits.
    if (!SecretFile::create(path, hex + '\n', &error)) {
        qWarning().noquote() << "QUVSymetricCrypt::installKeyFile:" << error;
        return false;
    }
    return true;
}
