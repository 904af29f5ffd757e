#ifndef QUV_INISETTINGS_H
#define QUV_INISETTINGS_H

#include <QByteArray>
#include <QScopedPointer>
#include <QString>
#include <QStringList>

#include <functional>

class IniSettingsPrivate;

// Key and value lines of a settings file ("key = value", one per line; the form is fixed in
// docs/architecture.md). Lines the object does not understand, comments among them, are kept
// and written back unchanged. Keys from the database (readDbEntries of IniSettingsEx) answer
// only where the file holds no such key, and are never written into the file.
// All members may be called from several threads.
class IniSettings
{
public:
    // The process-wide cipher: data and key in, bytes out; decrypt gives back what encrypt got,
    // and a null array for what it cannot decipher.
    using CryptFunction = std::function<QByteArray(const QByteArray &data, const QByteArray &key)>;

    IniSettings();
    explicit IniSettings(const QString &fileName);
    virtual ~IniSettings();

    // The process-wide settings object (an IniSettingsEx).
    static IniSettings *instance();

    void setFilename(const QString &fileName);
    QString filename() const;

    // Reads a file (empty path: the object's own file) and makes it the object's file. Without
    // `merge` the previous file keys are dropped first; a missing or unreadable file then leaves
    // no file keys. With `merge` the file's keys are added to, or replace, the present ones.
    // False when the file cannot be read.
    bool readFromFile(const QString &path = QString(), bool merge = false);
    // The same for text held in memory; always true.
    bool readFromMemory(const QByteArray &text, bool merge = false);
    // Writes all file keys atomically (a crash leaves the old file or the new one, never a
    // part). Empty path: the object's own file; with `setAsFilename` a given path becomes it.
    // True only when every byte reached the disk and the file was replaced.
    bool writeToFile(const QString &path = QString(), bool setAsFilename = false);
    // The file text that writeToFile would write.
    QByteArray toByteArray() const;

    QString value(const QString &key, const QString &defaultValue = QString()) const;
    bool contains(const QString &key) const;
    QStringList keys() const;
    // False (and nothing changed) for a key that a file line cannot hold (see isValidKey).
    bool setValue(const QString &key, const QString &value);
    void clear();

    // A value stored enciphered; a value stored in plain text is returned as it is, so that a
    // caller can tell the two apart and encipher it in place. Empty when an enciphered value
    // does not decipher.
    QString encryptedValue(const QString &key) const;
    // Stores the value enciphered; false without a cipher pair or when enciphering fails.
    bool setEncryptedValue(const QString &key, const QString &value);

    static void setCryptFunctions(const CryptFunction &encrypt, const CryptFunction &decrypt);
    static bool hasCryptFunctions();

    // Not empty, no blanks at either end, no "=", no line break, not beginning like a comment.
    static bool isValidKey(const QString &key);

protected:
    void setDbValue(const QString &key, const QString &value);

private:
    Q_DISABLE_COPY(IniSettings)
    QScopedPointer<IniSettingsPrivate> d;
};

#endif
