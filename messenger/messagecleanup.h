#ifndef MESSAGECLEANUP_H
#define MESSAGECLEANUP_H

#include <QDate>
#include <QDir>
#include <QString>

// The nightly clean-up of the message folders: old copies in the "backup" folders removed, old
// outbox files nobody fetched moved aside. It runs on the pool and touches only files under
// the messaging root, links resolved.
namespace MessageCleanUp {

// The root a folder of the messaging root belongs to, links resolved.
QString rootOf(const QDir &folder);
// The old ".xml" entries of `dir` removed when `dir` lies inside `root`; how many.
int deleteOldFiles(const QDir &dir, int days, const QDate &today, const QString &root);
// The "backup" folders of the four message folders and of every user's outbox folder.
void deleteBackupFilesOn(const QDir &mail, const QDir &queue, const QDir &inbox, const QDir &outbox, int days,
                         const QDate &today);
// The outbox's and its users' old files into their "backup"; how many.
int moveOldOutboxFiles(const QDir &outbox, int days, const QDate &today);

} // namespace MessageCleanUp

#endif
