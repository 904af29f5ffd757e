/*
 * Translates a certificate store row between the plain values kept in the members and the stored
 * form of its columns, and checks passwords against the row's hash. The database layer comes in
 * through property and setProperty, which lead to the declared getters and setters; those of the
 * enciphered columns encipher on the way out and decipher on the way in. The public password form
 * uses a separate key, read from a file on first need and then shared by all entries under a
 * mutex. certificate builds a Certificate from the row and hands it the password data, which the
 * certificate bytes do not carry.
 */
#include "ccertificateentry.h"

#include "quvsymetriccrypt.h"
#include "secretfile.h"
#include "variant.h"

#include <QCoreApplication>
#include <QMetaEnum>
#include <QMetaProperty>
#include <QMutex>
#include <QMutexLocker>
#include <QtDebug>

#include <openssl/crypto.h>

namespace {

// The cipher turns the 32-character hash into 61 bytes (version, nonce, text, tag), written as
// 122 hex digits; the letter after them separates the previous id.
const int cipheredHashLength = 122;
// The letter is not a hex digit, so it cannot occur in the hex text on either side of it.
const QChar oldIdSeparator = QLatin1Char('x');
const int publicFormKeySize = 24;

// One instance serves the whole process. The mutex guards every other field, so code that touches
// them must hold it.
struct PublicFormKey
{
    QMutex mutex;
    QString path;       // set by setPublicFormKeyFile; empty for the default
    // Set after the first attempt even if that failed: a missing file is not looked for again
    // until setPublicFormKeyFile resets this.
    bool loaded = false;
    bool warned = false;
    QByteArray key;     // empty when there is no usable file
};

PublicFormKey &publicFormKeyState()
{
    // A local static is built on first use, and C++11 makes that happen once even when several
    // threads arrive together.
    static PublicFormKey state;
    return state;
}

// Reads state.path, so the caller must hold the mutex.
QString configuredKeyFile(const PublicFormKey &state)
{
    if (!state.path.isEmpty())
        return state.path;
    // A variable that is set but empty counts as not set, and the default path applies.
    const QString env = qEnvironmentVariable("QUV_PUBLIC_FORM_KEY_FILE");
    return env.isEmpty() ? QStringLiteral("/etc/quvzarn/publicform.key") : env;
}

// Returns exactly 24 bytes or nothing. On failure the reason for the log is in why, either written
// here or left there by SecretFile::read.
QByteArray keyFromFile(const QString &path, QString *why)
{
    QByteArray content;
    const SecretFile::Status status = SecretFile::read(path, &content, why);
    if (status == SecretFile::Missing) {
        *why = QStringLiteral("the file %1 is missing").arg(path);
        return QByteArray();
    }
    if (status != SecretFile::Ok)
        return QByteArray();
    // Trimming lets the file end with a newline.
    const QByteArray hex = content.trimmed();
    // Length and digits are checked first because QByteArray::fromHex silently skips characters
    // that are not hex, so a mistyped file would otherwise turn into a different key.
    bool allHex = hex.size() == publicFormKeySize * 2;
    // The cast is needed because isxdigit is undefined for negative values, which a plain char may
    // hold.
    for (char c : hex)
        allHex = allHex && isxdigit(static_cast<unsigned char>(c));
    if (!allHex) {
        *why = QStringLiteral("the file %1 does not hold %2 hex digits").arg(path).arg(publicFormKeySize * 2);
        return QByteArray();
    }
    return QByteArray::fromHex(hex);
}

// The key, or empty with one warning per configured file: logins in the public form fail
// while it is missing, and the log should say why without repeating it for every attempt.
QByteArray publicFormKey()
{
    PublicFormKey &state = publicFormKeyState();
    // The lock is held while the file is read, so threads arriving during the first load wait and
    // then find the key in place.
    QMutexLocker lock(&state.mutex);
    if (!state.loaded) {
        QString why;
        state.key = keyFromFile(configuredKeyFile(state), &why);
        state.loaded = true;
        if (state.key.isEmpty() && !state.warned) {
            state.warned = true;
            qWarning().noquote() << "CCertificateEntry: no public-form key (" + why
                                        + "); the public password form is neither made nor accepted."
                                          " Set the key file (QUV_PUBLIC_FORM_KEY_FILE)";
        }
    }
    // Returned by value: the copy is made before the lock is released, so a later
    // setPublicFormKeyFile does not affect it.
    return state.key;
}

// For equal lengths the comparison takes the same time wherever the first difference lies, so the
// duration does not tell how much of a hash matched. Different lengths are rejected at once.
bool constantTimeEquals(const QString &a, const QString &b)
{
    const QByteArray x = a.toUtf8();
    const QByteArray y = b.toUtf8();
    return x.size() == y.size() && CRYPTO_memcmp(x.constData(), y.constData(), size_t(x.size())) == 0;
}

// Cuts deciphered text at its first zero byte: the five bytes "abc\0\0" have it at position 3 and
// give "abc". Without a zero the whole text is used.
QString textUpToZero(const QByteArray &bytes, bool utf8)
{
    const int zero = bytes.indexOf('\0');
    const QByteArray text = zero < 0 ? bytes : bytes.left(zero);
    return utf8 ? QString::fromUtf8(text) : QString::fromLatin1(text);
}

// An empty map is stored as an empty column, not as an enciphered empty map.
QByteArray mapCiphered(const QVariantMap &map)
{
    if (map.isEmpty())
        return QByteArray();
    return QUVSymetricCrypt::encrypt(Variant::variantToByteArrayStream(QVariant(map), QString()));
}

// Bytes that decipher to nothing, or to something other than a map, give an empty map, which then
// replaces whatever the calling setter's member held.
QVariantMap mapFromCiphered(const QByteArray &stored)
{
    const QByteArray plain = QUVSymetricCrypt::decrypt(stored);
    if (plain.isEmpty())
        return QVariantMap();
    const QVariant value = Variant::byteArrayToVariantStream(plain);
    return value.type() == QVariant::Map ? value.toMap() : QVariantMap();
}

// The position in the list is the type number, so the order must not change; 0 has an empty name.
// The texts are translated once, on the first call, and a translator installed later does not
// alter them.
const QStringList &typeNames()
{
    static const QStringList names{
        QString(),
        QCoreApplication::translate("CCertificateEntry", "ROOT_CERTIFICATE"),
        QCoreApplication::translate("CCertificateEntry", "ACTIVE_ROOT_CERTIFICATE"),
        QCoreApplication::translate("CCertificateEntry", "EXTERN_ROOT_CERTIFICATE"),
        QCoreApplication::translate("CCertificateEntry", "INTERNAL_CERTIFICATE"),
        QCoreApplication::translate("CCertificateEntry", "QUALIFIED_CERTIFICATE"),
        QCoreApplication::translate("CCertificateEntry", "INTERNAL_CIPHER_KEY"),
        QCoreApplication::translate("CCertificateEntry", "QUALIFIED_CIPHER_KEY"),
        QCoreApplication::translate("CCertificateEntry", "ENCRYPTION_KEY_PAIR"),
    };
    return names;
}

} // namespace

CCertificateEntry::CCertificateEntry(QObject *parent)
    : QObject(parent)
{
}

CCertificateEntry::~CCertificateEntry() = default;

// Each column name here must match a Q_PROPERTY name of the class, since the row is read and
// written through the properties.
DatabaseTable CCertificateEntry::tableDefinition()
{
    DatabaseTable table(QStringLiteral("quv_certificate_store"));
    table.addDatabaseField(DatabaseField(QStringLiteral("id"), QVariant::String, 255, true, false, false));
    table.addDatabaseField(DatabaseField(QStringLiteral("type"), QVariant::Int));
    table.addDatabaseField(DatabaseField(QStringLiteral("issuer"), QVariant::String, 255));
    table.addDatabaseField(DatabaseField(QStringLiteral("issuer_name"), QVariant::String));
    table.addDatabaseField(DatabaseField(QStringLiteral("subject_name"), QVariant::String));
    table.addDatabaseField(DatabaseField(QStringLiteral("serial"), QVariant::String, 255));
    table.addDatabaseField(DatabaseField(QStringLiteral("valid_from"), QVariant::DateTime));
    table.addDatabaseField(DatabaseField(QStringLiteral("valid_to"), QVariant::DateTime));
    table.addDatabaseField(DatabaseField(QStringLiteral("cert_hash"), QVariant::String, 255));
    table.addDatabaseField(DatabaseField(QStringLiteral("extra_data"), QVariant::String));
    table.addDatabaseField(DatabaseField(QStringLiteral("certificate"), QVariant::ByteArray));
    // Text, because passwordCiphered delivers hex digits; the other enciphered columns hold raw
    // bytes.
    table.addDatabaseField(DatabaseField(QStringLiteral("password"), QVariant::String));
    // This column and the next share one member through passwordFlag, so both are saved with the
    // same value, and on loading the one set last decides.
    table.addDatabaseField(DatabaseField(QStringLiteral("require_change"), QVariant::Int));
    table.addDatabaseField(DatabaseField(QStringLiteral("password_flag"), QVariant::Int));
    table.addDatabaseField(DatabaseField(QStringLiteral("password_check"), QVariant::ByteArray));
    table.addDatabaseField(DatabaseField(QStringLiteral("password_change"), QVariant::ByteArray));
    return table;
}

// The name is the enumerator with the value 0, so renaming that enumerator renames the table. It
// has to stay equal to the name used in tableDefinition.
QString CCertificateEntry::tableName() const
{
    const QMetaObject *meta = metaObject();
    const int index = meta->indexOfEnumerator("TableName");
    return index < 0 ? QString() : QString::fromLatin1(meta->enumerator(index).valueToKey(0));
}

QStringList CCertificateEntry::properties() const
{
    const QMetaObject *meta = metaObject();
    QStringList names;
    // Starting after QObject's own properties keeps objectName from being taken for a column.
    for (int i = QObject::staticMetaObject.propertyCount(); i < meta->propertyCount(); ++i)
        names << QString::fromLatin1(meta->property(i).name());
    return names;
}

bool CCertificateEntry::setProperty(const char *name, const QVariant &value)
{
    // An unknown name has index -1 and objectName has 0, both below QObject's count of 1, so both
    // are refused. The first column, id, has index 1 and passes.
    if (metaObject()->indexOfProperty(name) < QObject::staticMetaObject.propertyCount())
        return false;
    return QObject::setProperty(name, value);
}

QVariant CCertificateEntry::property(const char *name) const
{
    // The same test as in setProperty, so a name that cannot be written cannot be read either.
    if (metaObject()->indexOfProperty(name) < QObject::staticMetaObject.propertyCount())
        return QVariant();
    return QObject::property(name);
}

QByteArray CCertificateEntry::certCiphered() const
{
    if (m_certificate.isEmpty())
        return QByteArray();
    return QUVSymetricCrypt::encrypt(m_certificate);
}

// Rows written before the column was enciphered hold the plain bytes; they stay readable.
void CCertificateEntry::setCertCiphered(const QByteArray &stored)
{
    const QByteArray plain = QUVSymetricCrypt::decrypt(stored);
    // An empty result from decrypt marks a plain row. Such a row is enciphered the next time it is
    // saved, because certCiphered enciphers any certificate that is not empty.
    m_certificate = plain.isEmpty() ? stored : plain;
}

QString CCertificateEntry::passwordCiphered() const
{
    if (m_passwordHashHex.isEmpty())
        return QString();
    // The column is 122 hex digits, the separator, then the previous id as hex of its Latin-1
    // bytes. The id "7A" becomes "3741", which makes 127 characters; without an id the column ends
    // at the separator, with 123.
    QString column = QString::fromLatin1(QUVSymetricCrypt::encrypt(m_passwordHashHex.toUtf8()).toHex());
    column += oldIdSeparator;
    if (!m_oldId.isEmpty())
        column += QString::fromLatin1(m_oldId.toLatin1().toHex());
    return column;
}

void CCertificateEntry::setPasswordCiphered(const QString &stored)
{
    QString hashHex = stored;
    // The size test comes first so that at() stays within the string. A column with no separator
    // at this position is taken as the hash alone.
    if (stored.size() > cipheredHashLength && stored.at(cipheredHashLength) == oldIdSeparator) {
        const QString oldIdHex = stored.mid(cipheredHashLength + 1);
        if (!oldIdHex.isEmpty())
            m_oldId = QString::fromLatin1(QByteArray::fromHex(oldIdHex.toLatin1()));
        hashHex = stored.left(cipheredHashLength);
    }
    // Undoes passwordCiphered in reverse order: hex to bytes, then decipher. If nothing comes out
    // the hash is empty, and isPasswordValid then refuses every password.
    m_passwordHashHex = textUpToZero(QUVSymetricCrypt::decrypt(QByteArray::fromHex(hashHex.toLatin1())), false);
}

QByteArray CCertificateEntry::passwordCheckCiphered() const
{
    return mapCiphered(m_passwordCheckData);
}

void CCertificateEntry::setPasswordCheckCiphered(const QByteArray &stored)
{
    m_passwordCheckData = mapFromCiphered(stored);
}

QByteArray CCertificateEntry::passwordChangeCiphered() const
{
    return mapCiphered(m_passwordChangeData);
}

void CCertificateEntry::setPasswordChangeCiphered(const QByteArray &stored)
{
    m_passwordChangeData = mapFromCiphered(stored);
}

// The salted MD5 form stays: stored rows and the peers that check passwords depend on it.
bool CCertificateEntry::isPasswordValid(const QString &password) const
{
    // Without this test an empty computed value could match an entry that has no hash.
    if (m_passwordHashHex.isEmpty())
        return false;
    // Only the issuer name and serial are filled in, so nothing else in the row can influence the
    // salt. They must be set before a password is checked.
    const Certificate salted(QString(), m_issuerName, QDateTime(), QString(), m_serial);
    if (constantTimeEquals(salted.passwordHash(password), m_passwordHashHex))
        return true;
    // Second chance: the input may be the public form, which deciphers to the hash itself and is
    // therefore compared directly, without hashing.
    const QString fromPublic = fromPublicPasswordHex(password);
    return !fromPublic.isEmpty() && constantTimeEquals(fromPublic, m_passwordHashHex);
}

QString CCertificateEntry::publicPasswordHex() const
{
    return publicPasswordHex(m_passwordHashHex);
}

QString CCertificateEntry::publicPasswordHex(const QString &hash)
{
    if (hash.isEmpty())
        return QString();
    const QByteArray key = publicFormKey();
    if (key.isEmpty())
        return QString();
    // Made from the hash, not from the password; fromPublicPasswordHex takes the same steps
    // backwards with the same key.
    return QString::fromLatin1(QUVSymetricCrypt::encrypt(hash.toUtf8(), key).toHex());
}

// Gives the hash inside a public form, or a null string when there is no key or the text does not
// decipher. Callers must test for empty before comparing.
QString CCertificateEntry::fromPublicPasswordHex(const QString &hex)
{
    const QByteArray key = publicFormKey();
    if (key.isEmpty())
        return QString();
    const QByteArray plain = QUVSymetricCrypt::decrypt(QByteArray::fromHex(hex.toUtf8()), key);
    if (plain.isEmpty())
        return QString();
    return textUpToZero(plain, true);
}

// Path, key and both marks change together under the lock, so the next use reads the new file and
// may warn again. Calling it with the same path makes a changed file take effect.
void CCertificateEntry::setPublicFormKeyFile(const QString &path)
{
    PublicFormKey &state = publicFormKeyState();
    QMutexLocker lock(&state.mutex);
    state.path = path;
    state.loaded = false;
    state.warned = false;
    state.key.clear();
}

// Tells which path applies now, without looking at the file.
QString CCertificateEntry::publicFormKeyFile()
{
    PublicFormKey &state = publicFormKeyState();
    QMutexLocker lock(&state.mutex);
    return configuredKeyFile(state);
}

// Without force, an entry that has no password hash gives a null Certificate; with force the hash
// may be empty.
Certificate CCertificateEntry::certificate(bool force) const
{
    if (!force && m_passwordHashHex.isEmpty())
        return Certificate();
    // Lacking certificate bytes, the object is built from the descriptive columns alone.
    Certificate cert = m_certificate.isEmpty()
                           ? Certificate(m_subjectName, m_issuerName, m_validTo, m_certHash, m_serial)
                           : Certificate::loadFromMemory(m_certificate, Certificate::FormatPem);
    if (cert.isNull()) {
        qDebug() << "CCertificateEntry::certificate(): failed to load certificate";
        return Certificate();
    }
    // Neither way of building the object supplies these values, so they are copied from the row in
    // both cases.
    cert.setPasswordHashHex(m_passwordHashHex);
    cert.setType(m_type);
    cert.setPasswordFlag(m_passwordFlag);
    cert.setPasswordCheckData(m_passwordCheckData);
    cert.setPasswordChangeData(m_passwordChangeData);
    cert.setOldId(m_oldId);
    return cert;
}

QString CCertificateEntry::typeName() const
{
    const QStringList &names = typeNames();
    // Types 1 to 8 have a name; -1 or 9 gives a null string instead of reading outside the list.
    return m_type >= 0 && m_type < names.size() ? names.at(m_type) : QString();
}

// Holds the plain certificate bytes and password hash, not the enciphered column forms, under keys
// that differ from the column names. The two password maps and the previous id are not included.
QVariantMap CCertificateEntry::serialize() const
{
    return {
        {QStringLiteral("id"), m_id},
        {QStringLiteral("type"), m_type},
        {QStringLiteral("issuer"), m_issuer},
        {QStringLiteral("issuerName"), m_issuerName},
        {QStringLiteral("subjectName"), m_subjectName},
        {QStringLiteral("serial"), m_serial},
        {QStringLiteral("validFrom"), m_validFrom},
        {QStringLiteral("validTo"), m_validTo},
        {QStringLiteral("certHash"), m_certHash},
        {QStringLiteral("certificate"), m_certificate},
        {QStringLiteral("passwordHashHex"), m_passwordHashHex},
        {QStringLiteral("extraData"), m_extraData},
        {QStringLiteral("passwordFlag"), m_passwordFlag},
    };
}

// The keys must match serialize. A missing key resets its member to empty or 0, which suits maps
// that went through BSonWriter, where null entries are left out. Members that serialize omits keep
// their values.
void CCertificateEntry::deserialize(const QVariantMap &map)
{
    m_id = map.value(QStringLiteral("id")).toString();
    m_type = map.value(QStringLiteral("type")).toInt();
    m_issuer = map.value(QStringLiteral("issuer")).toString();
    m_issuerName = map.value(QStringLiteral("issuerName")).toString();
    m_subjectName = map.value(QStringLiteral("subjectName")).toString();
    m_serial = map.value(QStringLiteral("serial")).toString();
    m_validFrom = map.value(QStringLiteral("validFrom")).toDateTime();
    m_validTo = map.value(QStringLiteral("validTo")).toDateTime();
    m_certHash = map.value(QStringLiteral("certHash")).toString();
    m_certificate = map.value(QStringLiteral("certificate")).toByteArray();
    m_passwordHashHex = map.value(QStringLiteral("passwordHashHex")).toString();
    m_extraData = map.value(QStringLiteral("extraData")).toString();
    m_passwordFlag = map.value(QStringLiteral("passwordFlag")).toInt();
}
