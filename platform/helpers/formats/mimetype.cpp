/*
 * Looks up a file name's MIME type in Qt's MIME database.
 */
#include "mimetype.h"

#include <QMimeDatabase>

QString MimeType::mimeFromFileName(const QString &fileName)
{
    static const QMimeDatabase db;
    return db.mimeTypeForFile(fileName, QMimeDatabase::MatchExtension).name();
}
