#ifndef QUV_QUVSYMETRICCRYPT_H
#define QUV_QUVSYMETRICCRYPT_H

#include <QByteArray>
#include <QString>

// Authenticated symmetric cipher (AES-256-GCM) of stored secrets: ini passwords, stored
// project archives, store columns, tokens. encrypt and decrypt are the pair that services
// install with IniSettings::setCryptFunctions.
//
// An empty key argument selects the library's default key, which is a setting: a key file
// (default path "/etc/quvzarn/quvcrypt.key", or QUV_CRYPT_KEY_FILE, or setKeyFile) holding
// 64 hex digits, readable by its owner (root or the running user) only. Installing a service
// writes a fresh random key there (installKeyFile). Without the file the built-in key applies,
// with one warning naming the setting when it is first needed. With a key file, values that
// the built-in key enciphered still decipher and are enciphered under the file's key when next
// written; a key file that is refused (open to others, not 64 hex digits) gives no key at all.
// A non-empty key argument is key material of any length, reduced to the cipher key with
// SHA-256.
//
// Enciphered form: one version byte (1), 12 bytes nonce, the ciphertext, 16 bytes tag.
// decrypt returns a null byte array for anything it cannot authenticate: a changed byte, a
// wrong key or bytes that were never enciphered.
class QUVSymetricCrypt
{
public:
    static QByteArray encrypt(const QByteArray &data, const QByteArray &key = QByteArray());
    static QByteArray decrypt(const QByteArray &data, const QByteArray &key = QByteArray());
    // Only under the installation's key file: without one, or for a value that only the
    // built-in key opens, a null byte array. For values whose forging would let someone in
    // (links that hand out a secret): the built-in key is in every copy of the program.
    static QByteArray decryptWithKeyFile(const QByteArray &data);

    // The key-file setting. Changing the path drops the cached key; an empty path restores
    // the default.
    static void setKeyFile(const QString &path);
    static QString keyFile();
    static QString defaultKeyFile();
    // Writes a fresh random key to the path, mode 0600 and owned by the calling user (the user
    // the service runs as), unless the file exists; true when the file exists afterwards.
    static bool installKeyFile(const QString &path);
};

#endif
