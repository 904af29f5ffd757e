/*
 * Keeps settings text as an ordered list of lines, with a hash from each key to its line, so
 * untouched lines are written back as they were read. Loading parses text into that list; lookups
 * ask the hash first and then the database values. A lock in each object guards its data, while a
 * second, process-wide lock guards the cipher functions. Enciphered values pass through the
 * ordinary value() and setValue() as marked base64 text.
 */
#include "inisettings.h"

#include "fileio.h"
#include "inisettingsex.h"

#include <QFile>
#include <QHash>
#include <QMap>
#include <QReadWriteLock>
#include <QSaveFile>
#include <QTextCodec>
#include <QVector>

namespace {

const QLatin1String kCipherMark("{enc}");

// The text is what gets written and the value is what lookups return, so a change must set both or
// it is lost on saving.
struct Line
{
    QString text;   // as read, or as formatted by setValue
    QString key;    // empty for a line that holds no key
    QString value;
};

// Both functions are called with the lock held for reading, so neither may call
// setCryptFunctions(), which would wait for its own caller.
struct Cipher
{
    QReadWriteLock lock;
    IniSettings::CryptFunction encrypt;
    IniSettings::CryptFunction decrypt;
};

Cipher &cipher()
{
    static Cipher c;
    return c;
}

// Text without a quote at both ends comes back as it is, backslashes included. Inside quotes only
// the escapes formatLine() writes are resolved.
QString unquote(const QString &text)
{
    if (text.size() < 2 || !text.startsWith(QLatin1Char('"')) || !text.endsWith(QLatin1Char('"')))
        return text;
    QString out;
    out.reserve(text.size());
    const int end = text.size() - 1;
    for (int i = 1; i < end; ++i) {
        const QChar c = text.at(i);
        // A backslash right before the closing quote has nothing to escape and stays: "a\" gives
        // a\.
        if (c == QLatin1Char('\\') && i + 1 < end) {
            const QChar n = text.at(i + 1);
            const char16_t mapped = n == QLatin1Char('n') ? u'\n' : n == QLatin1Char('r') ? u'\r'
                                  : n == QLatin1Char('t') ? u'\t' : n == QLatin1Char('\\') ? u'\\'
                                  : n == QLatin1Char('"') ? u'"' : 0;
            // Zero means an unknown escape: the backslash is kept and the next character is read
            // in its own turn.
            if (mapped) {
                out += QChar(mapped);
                ++i;
                continue;
            }
        }
        out += c;
    }
    return out;
}

// Picks the values that trimming, unquoting or line splitting would change on reading. Something
// like C:\new needs no quotes, because backslashes count only in quoted text.
bool needsQuotes(const QString &value)
{
    return !value.isEmpty()
        && (value.front().isSpace() || value.back().isSpace() || value.startsWith(QLatin1Char('"'))
            || value.contains(QLatin1Char('\n')) || value.contains(QLatin1Char('\r')));
}

// Each escape written here needs its counterpart in unquote(), or values would not survive a save
// and reload.
QString formatLine(const QString &key, const QString &value)
{
    if (!needsQuotes(value))
        return key + QStringLiteral(" = ") + value;
    QString quoted;
    quoted.reserve(value.size() + 8);
    for (const QChar c : value) {
        switch (c.unicode()) {
        case '\\': quoted += QLatin1String("\\\\"); break;
        case '"': quoted += QLatin1String("\\\""); break;
        case '\n': quoted += QLatin1String("\\n"); break;
        case '\r': quoted += QLatin1String("\\r"); break;
        case '\t': quoted += QLatin1String("\\t"); break;
        default: quoted += c;
        }
    }
    return key + QStringLiteral(" = \"") + quoted + QLatin1Char('"');
}

Line parseLine(const QString &text)
{
    Line line{text, QString(), QString()};
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty() || trimmed.startsWith(QLatin1Char('#')) || trimmed.startsWith(QLatin1Char(';')))
        return line;
    // Only the first equals sign separates, so "a = b=c" gives key a with value b=c, and base64
    // padding in a value does no harm.
    const int eq = text.indexOf(QLatin1Char('='));
    if (eq < 0)
        return line;
    line.key = text.left(eq).trimmed();
    if (!line.key.isEmpty())
        line.value = unquote(text.mid(eq + 1).trimmed());
    return line;
}

QString decode(QByteArray bytes)
{
    // The byte order mark goes before either decoding, and toByteArray() does not put it back.
    if (bytes.startsWith("\xEF\xBB\xBF"))
        bytes.remove(0, 3);
    QTextCodec::ConverterState state;
    const QString text = QTextCodec::codecForMib(106)->toUnicode(bytes.constData(), bytes.size(), &state);
    // A file that is not UTF-8 was written in Latin-1 by hand; reading it so keeps every
    // character it holds through a rewrite.
    return state.invalidChars ? QString::fromLatin1(bytes) : text;
}

} // namespace

// Each index entry is a position in lines. Lines are only appended or replaced in place, and both
// containers are cleared together, so positions stay valid.
class IniSettingsPrivate
{
public:
    // Guards all the fields below and is not recursive: a method holding it must not call another
    // that takes it. load() expects it held for writing.
    mutable QReadWriteLock lock;
    QString fileName;
    QVector<Line> lines;
    QHash<QString, int> index;       // key -> its (last) line
    QMap<QString, QString> dbValues;

    void load(const QByteArray &bytes, bool merge)
    {
        if (!merge) {
            lines.clear();
            index.clear();
        }
        const QString text = decode(bytes);
        if (text.isEmpty())
            return;
        QVector<QStringRef> parts = text.splitRef(QLatin1Char('\n'));
        // The split leaves an empty part after a final line break; keeping it would add a blank
        // line with each save and reload.
        if (text.endsWith(QLatin1Char('\n')))
            parts.removeLast();
        for (const QStringRef &part : qAsConst(parts)) {
            QString raw = part.toString();
            if (raw.endsWith(QLatin1Char('\r')))
                raw.chop(1);
            Line line = parseLine(raw);
            if (line.key.isEmpty()) {
                lines.append(line);
                continue;
            }
            const auto found = index.constFind(line.key);
            // In a merge the new line takes the old one's place, so the index still fits.
            // Otherwise a repeated key keeps both lines and the last wins: after "a=1" and "a=2"
            // the index holds 1, the second line.
            if (merge && found != index.constEnd()) {
                lines[found.value()] = line;
            } else {
                index.insert(line.key, lines.size());
                lines.append(line);
            }
        }
    }
};

IniSettings::IniSettings() : d(new IniSettingsPrivate) {}

IniSettings::IniSettings(const QString &fileName) : d(new IniSettingsPrivate)
{
    d->fileName = fileName;
}

IniSettings::~IniSettings() = default;

IniSettings *IniSettings::instance()
{
    return IniSettingsEx::instance();
}

void IniSettings::setFilename(const QString &fileName)
{
    QWriteLocker lock(&d->lock);
    d->fileName = fileName;
}

QString IniSettings::filename() const
{
    QReadLocker lock(&d->lock);
    return d->fileName;
}

bool IniSettings::readFromFile(const QString &path, bool merge)
{
    // filename() takes the lock itself, so it is called before the write lock below; the disk is
    // read unlocked too.
    const QString fileName = path.isEmpty() ? filename() : path;
    QFile file(fileName);
    QByteArray bytes;
    bool ok = !fileName.isEmpty() && file.open(QIODevice::ReadOnly);
    if (ok) {
        bytes = file.readAll();
        ok = file.error() == QFileDevice::NoError;
    }
    // A partly read file counts as nothing read: a merge then leaves the present keys alone,
    // though the file name still changes.
    if (!ok)
        bytes.clear();
    QWriteLocker lock(&d->lock);
    d->fileName = fileName;
    d->load(bytes, merge);
    return ok;
}

bool IniSettings::readFromMemory(const QByteArray &text, bool merge)
{
    QWriteLocker lock(&d->lock);
    d->load(text, merge);
    return true;
}

QByteArray IniSettings::toByteArray() const
{
    QReadLocker lock(&d->lock);
    QString text;
    for (const Line &line : qAsConst(d->lines)) {
        text += line.text;
        text += QLatin1Char('\n');
    }
    return text.toUtf8();
}

bool IniSettings::writeToFile(const QString &path, bool setAsFilename)
{
    const QString fileName = path.isEmpty() ? filename() : path;
    if (fileName.isEmpty()) {
        qWarning("IniSettings::writeToFile: no file name");
        return false;
    }
    // Settings files hold passwords (enciphered, but the key is on the same machine): never
    // readable by others, whatever the umask of the writer.
    if (!fileWriteSecret(fileName, toByteArray())) {
        qWarning("IniSettings::writeToFile: cannot write %s", qPrintable(fileName));
        return false;
    }
    // The name changes only after a successful write, so a failure leaves the object with its
    // former file.
    if (setAsFilename)
        setFilename(fileName);
    return true;
}

QString IniSettings::value(const QString &key, const QString &defaultValue) const
{
    QReadLocker lock(&d->lock);
    const auto found = d->index.constFind(key);
    // A key in the file wins even when its value is empty; neither the database value nor the
    // default is used then.
    if (found != d->index.constEnd())
        return d->lines.at(found.value()).value;
    return d->dbValues.value(key, defaultValue);
}

bool IniSettings::contains(const QString &key) const
{
    QReadLocker lock(&d->lock);
    return d->index.contains(key) || d->dbValues.contains(key);
}

QStringList IniSettings::keys() const
{
    QReadLocker lock(&d->lock);
    QStringList keys;
    for (int i = 0; i < d->lines.size(); ++i) {
        const Line &line = d->lines.at(i);
        // Lists a repeated key once, at the line the index points to, which is the one value()
        // reads.
        if (!line.key.isEmpty() && d->index.value(line.key) == i)
            keys << line.key;
    }
    for (auto it = d->dbValues.cbegin(); it != d->dbValues.cend(); ++it) {
        if (!d->index.contains(it.key()))
            keys << it.key();
    }
    return keys;
}

// Refuses keys that parseLine() or decode() would read back differently: "a=b" would return as key
// a.
bool IniSettings::isValidKey(const QString &key)
{
    return !key.isEmpty() && key == key.trimmed() && !key.contains(QLatin1Char('='))
        && !key.contains(QLatin1Char('\n')) && !key.contains(QLatin1Char('\r'))
        && !key.startsWith(QLatin1Char('#')) && !key.startsWith(QLatin1Char(';'))
        && !key.startsWith(QChar(0xFEFF));
}

bool IniSettings::setValue(const QString &key, const QString &value)
{
    if (!isValidKey(key)) {
        qWarning("IniSettings::setValue: key cannot be stored: \"%s\"", qPrintable(key));
        return false;
    }
    QWriteLocker lock(&d->lock);
    const auto found = d->index.constFind(key);
    if (found != d->index.constEnd()) {
        Line &line = d->lines[found.value()];
        // An equal value leaves the line's own spacing alone: "a=1" set to 1 stays, while set to 2
        // it becomes "a = 2".
        if (line.value != value)
            line = Line{formatLine(key, value), key, value};
        return true;
    }
    // The size before the append is the position the new line will get, so this must come first.
    d->index.insert(key, d->lines.size());
    d->lines.append(Line{formatLine(key, value), key, value});
    return true;
}

void IniSettings::clear()
{
    QWriteLocker lock(&d->lock);
    d->lines.clear();
    d->index.clear();
    d->dbValues.clear();
}

void IniSettings::setDbValue(const QString &key, const QString &value)
{
    QWriteLocker lock(&d->lock);
    d->dbValues.insert(key, value);
}

QString IniSettings::encryptedValue(const QString &key) const
{
    const QString stored = value(key);
    if (!stored.startsWith(kCipherMark))
        return stored;
    Cipher &c = cipher();
    QReadLocker lock(&c.lock);
    QByteArray plain;
    if (c.decrypt)
        plain = c.decrypt(QByteArray::fromBase64(stored.mid(kCipherMark.size()).toLatin1()), QByteArray());
    // Tests for null, not empty, because an empty text may have been enciphered. Without a decrypt
    // function the array is null as well.
    if (plain.isNull()) {
        // The key name only: the value is a secret.
        qWarning("IniSettings::encryptedValue: value of %s does not decipher", qPrintable(key));
        return QString();
    }
    return QString::fromUtf8(plain);
}

bool IniSettings::setEncryptedValue(const QString &key, const QString &value)
{
    QByteArray ciphered;
    {
        // This scope releases the cipher lock before setValue() takes the settings lock, so the
        // two are not held together.
        Cipher &c = cipher();
        QReadLocker lock(&c.lock);
        if (c.encrypt)
            ciphered = c.encrypt(value.toUtf8(), QByteArray());
    }
    // Covers both a missing function and a failed one; the stored value stays as it was.
    if (ciphered.isEmpty()) {
        qWarning("IniSettings::setEncryptedValue: cannot encipher the value of %s", qPrintable(key));
        return false;
    }
    return setValue(key, kCipherMark + QString::fromLatin1(ciphered.toBase64()));
}

void IniSettings::setCryptFunctions(const CryptFunction &encrypt, const CryptFunction &decrypt)
{
    Cipher &c = cipher();
    // Waits for running cipher calls to end, then swaps both functions under one lock, so
    // hasCryptFunctions() cannot see half a pair.
    QWriteLocker lock(&c.lock);
    c.encrypt = encrypt;
    c.decrypt = decrypt;
}

bool IniSettings::hasCryptFunctions()
{
    Cipher &c = cipher();
    QReadLocker lock(&c.lock);
    return c.encrypt && c.decrypt;
}
