#ifndef QUV_SECRETFILE_H
#define QUV_SECRETFILE_H

#include <QByteArray>
#include <QString>

// A secret kept in a file of its own (a cipher key, a key password). Such a file must be a
// regular file owned by root or by the running user and closed to group and others; anything
// else is refused, so a secret that others could read or replace is never used.
class SecretFile
{
public:
    enum Status {
        Ok = 0,
        Missing = 1,    // the file does not exist
        Refused = 2,    // not a regular file, or owner or mode let others in
        Unreadable = 3  // exists but could not be read
    };

    // Reads at most maxSize bytes. error, when given, receives the reason of a status other
    // than Ok (without the content).
    static Status read(const QString &path, QByteArray *content, QString *error = nullptr, int maxSize = 4096);
    // Creates the file with mode 0600 holding the content; never over an existing file, and a
    // file that could not be written whole is removed again.
    static bool create(const QString &path, const QByteArray &content, QString *error = nullptr);
};

#endif
