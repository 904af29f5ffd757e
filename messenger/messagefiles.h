#ifndef MESSAGEFILES_H
#define MESSAGEFILES_H

#include <QByteArray>
#include <QDir>
#include <QFileInfoList>
#include <QSet>
#include <QString>
#include <QStringList>

// The file work of the message folders: names, moves and listings, each safe on any thread.
// Every piece of pending work is one file, so how a file is named and moved decides whether a
// kill loses it or has it done twice.
namespace MessageFiles {

// 1 same content, 0 different, -1 when either cannot be read.
int fileEqual(const QString &a, const QString &b);
// One file under two spellings (other path, link): the same device and inode.
bool sameFile(const QString &a, const QString &b);
// Renames without replacing an existing target, in one call where the system has one.
bool renameKeepingTarget(const QString &source, const QString &target);
// The one-call rename alone, with no fallback: false for any refusal, a taken name included.
bool renameIntoFreeName(const QString &source, const QString &target);
// Whether `a` and `b` are two names of one file, as a move by link and unlink leaves them when
// it is stopped between its two calls.
bool twinNames(const QByteArray &a, const QByteArray &b);
// A visible name for a file without an id of its own.
QString generatedBase();
// The deepest part of `path` that exists, with links resolved; empty for a dangling link.
QString canonicalExistingPart(const QString &path);
// base.suffix when `number` is 0, else base_number.suffix.
QString numberedName(const QString &base, int number, const QString &suffix);
// Whether `path`, or the nearest folder above it that exists, is on a file system held in memory.
bool inMemory(const QString &path);
// The first numbered name from `number` on that no entry of `dir` has and `reserved` does not
// hold; hidden entries and dangling links count as taken too.
QString freeName(const QDir &dir, const QString &base, const QString &suffix, int number,
                 const QSet<QString> *reserved = nullptr);
// When a folder's entries last changed, to the nanosecond; -1 when it cannot be read.
qint64 changeStamp(const QString &path);
// The "*.xml" entries of `dir` in the runs' order: newest first, equal times by name.
QFileInfoList newestFirst(const QDir &dir);
// The "*.xml" names of `dir` in the queue run's order, by name with letter case ignored.
QStringList xmlNamesIgnoringCase(const QDir &dir);

// The processor's folder helpers; see MessagingProcessor for their contracts.
QDir subdir(const QDir &dir, const QString &name, bool *ok = nullptr);
bool quickMove(const QString &source, const QString &target);
bool runMove(const QString &source, const QString &target);
QString move(const QString &source, const QString &target);
// The files a stop left in `dir`'s "temp" back in `dir`, where the next run takes them up.
void restoreTempFolder(const QDir &dir);

// A test's kill at a chosen point, not at a moment of timing luck: with QUV_TEST_STOP_AT set
// to name or name:n the process stops itself (SIGSTOP) the n-th time it passes that point.
void stopPoint(const char *name);

} // namespace MessageFiles

#endif
