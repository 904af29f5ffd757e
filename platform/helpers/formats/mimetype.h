#ifndef QUV_MIMETYPE_H
#define QUV_MIMETYPE_H

#include <QString>

class MimeType
{
public:
    // The MIME type for a file name, from its extension alone (the file is not read);
    // "application/octet-stream" when the extension is unknown.
    static QString mimeFromFileName(const QString &fileName);
};

#endif
