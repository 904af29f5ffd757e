#ifndef QUV_FILESESSIONSOURCE_H
#define QUV_FILESESSIONSOURCE_H

#include "sessionsource.h"

#include <QIODevice>

class FileSessionSourcePrivate;

// A source backed by a file that it owns. The file is made with the source but opened only by
// open().
class FileSessionSource : public SessionSource
{
    Q_DECLARE_PRIVATE(FileSessionSource)
public:
    explicit FileSessionSource(const QString &fileName);
    FileSessionSource();

    int classType() const override;
    qint64 position() const override;

    // True at once when the file is open already (the file is left as it is).
    virtual bool open(QIODevice::OpenMode mode);
    virtual bool isOpen() const;
    // Closes the file. False when what was written did not all reach it (a full disk): a backup
    // must not pass for good when its file is short; the last error then says why.
    virtual bool close();
    virtual QString fileName() const;
    virtual qint64 fileSize() const;

protected:
    explicit FileSessionSource(FileSessionSourcePrivate &dd);
};

#endif
