#include "messagefiles.h"

#include "processordebug.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QUuid>

#include <algorithm>
#include <vector>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace {

// The folder part of a path, as a name for stat(); "." for a bare name.
QByteArray folderOf(const QByteArray &path)
{
    const int slash = path.lastIndexOf('/');
    return slash < 0 ? QByteArrayLiteral(".") : slash == 0 ? QByteArrayLiteral("/") : path.left(slash);
}

} // namespace

namespace MessageFiles {

// 1 same content, 0 different, -1 when either cannot be read.
int fileEqual(const QString &a, const QString &b)
{
    QFile fa(a);
    QFile fb(b);
    if (!fa.open(QIODevice::ReadOnly) || !fb.open(QIODevice::ReadOnly))
        return -1;
    if (fa.size() != fb.size())
        return 0;
    char blockA[4096];
    char blockB[4096];
    while (!fa.atEnd() && !fb.atEnd()) {
        const qint64 na = fa.read(blockA, sizeof blockA);
        const qint64 nb = fb.read(blockB, sizeof blockB);
        if (na != nb || na < 0 || memcmp(blockA, blockB, size_t(na)) != 0)
            return 0;
    }
    return 1;
}

// One file under two spellings (other path, link): the same device and inode. Cheaper than
// resolving both paths, which reads every link along them.
bool sameFile(const QString &a, const QString &b)
{
    struct stat sa;
    struct stat sb;
    return ::stat(QFile::encodeName(a).constData(), &sa) == 0 && ::stat(QFile::encodeName(b).constData(), &sb) == 0
           && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Renames without replacing an existing target, as QFile::rename does, but in one call: the
// QFile round (a file object, an existence test of its own) made up a third of every move.
bool renameKeepingTarget(const QString &source, const QString &target)
{
#ifdef RENAME_NOREPLACE
    if (::renameat2(AT_FDCWD, QFile::encodeName(source).constData(), AT_FDCWD, QFile::encodeName(target).constData(),
                    RENAME_NOREPLACE) == 0)
        return true;
    // A file system without the flag, or another device: Qt's way, which copies across devices.
    if (errno != EINVAL && errno != ENOSYS && errno != EXDEV)
        return false;
#endif
    return QFile::rename(source, target);
}

// The one-call rename alone, with no fallback: false for any refusal, a taken name included.
bool renameIntoFreeName(const QString &source, const QString &target)
{
#ifdef RENAME_NOREPLACE
    return ::renameat2(AT_FDCWD, QFile::encodeName(source).constData(), AT_FDCWD,
                       QFile::encodeName(target).constData(), RENAME_NOREPLACE) == 0;
#else
    Q_UNUSED(source)
    Q_UNUSED(target)
    return false;
#endif
}

// Whether `a` and `b` are two names of one file, as a move by link and unlink leaves them when
// it is stopped between its two calls; not one name reached by two paths (a folder that is a
// link), whose removal would take the file itself.
bool twinNames(const QByteArray &a, const QByteArray &b)
{
    struct stat sa;
    struct stat sb;
    if (::lstat(a.constData(), &sa) != 0 || ::lstat(b.constData(), &sb) != 0 || sa.st_nlink < 2
        || sa.st_dev != sb.st_dev || sa.st_ino != sb.st_ino)
        return false;
    struct stat da;
    struct stat db;
    if (::stat(folderOf(a).constData(), &da) != 0 || ::stat(folderOf(b).constData(), &db) != 0)
        return false;
    return da.st_dev != db.st_dev || da.st_ino != db.st_ino
           || a.mid(a.lastIndexOf('/') + 1) != b.mid(b.lastIndexOf('/') + 1);
}

// A file without an id of its own still needs a visible name that every run lists.
QString generatedBase()
{
    return QStringLiteral("noid_") + QUuid::createUuid().toString(QUuid::Id128);
}

// The deepest part of `path` that exists, with links resolved; empty for a dangling link.
QString canonicalExistingPart(const QString &path)
{
    QFileInfo info(QDir::cleanPath(QDir(path).absolutePath()));
    while (!info.exists()) {
        if (info.isSymLink())
            return QString();
        const QString parent = info.path();
        if (parent == info.filePath())
            return QString();
        info = QFileInfo(parent);
    }
    return info.canonicalFilePath();
}

// base.suffix when `number` is 0, else base_number.suffix.
QString numberedName(const QString &base, int number, const QString &suffix)
{
    if (number == 0)
        return base + QLatin1Char('.') + suffix;
    return base + QLatin1Char('_') + QString::number(number) + QLatin1Char('.') + suffix;
}

// Whether `path`, or the nearest folder above it that exists, is on a file system held in
// memory: there a file's sync waits for no device, and writing on the pool would only add the
// hand-overs.
bool inMemory(const QString &path)
{
    QString at = path;
    struct statfs st;
    while (::statfs(QFile::encodeName(at).constData(), &st) != 0) {
        const QString parent = QFileInfo(at).path();
        if (parent == at)
            return false;
        at = parent;
    }
    return st.f_type == TMPFS_MAGIC || st.f_type == RAMFS_MAGIC;
}

// The first numbered name from `number` on that no entry of `dir` has and `reserved` does not
// hold; hidden entries and dangling links count as taken too (lstat sees them all).
QString freeName(const QDir &dir, const QString &base, const QString &suffix, int number,
                 const QSet<QString> *reserved)
{
    while (true) {
        const QString name = numberedName(base, number, suffix);
        const QString path = dir.filePath(name);
        struct stat st;
        if (::lstat(QFile::encodeName(path).constData(), &st) != 0 && !(reserved && reserved->contains(path)))
            return name;
        ++number;
    }
}

// When a folder's entries last changed, to the nanosecond; -1 when it cannot be read.
qint64 changeStamp(const QString &path)
{
    struct stat st;
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return -1;
    return qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// The "*.xml" entries of `dir` in the runs' order: newest first, equal times by name. Each
// entry's time is taken once: a local date and time per comparison cost more than the listing.
QFileInfoList newestFirst(const QDir &dir)
{
    const QFileInfoList entries = dir.entryInfoList({QStringLiteral("*.xml")}, QDir::AllEntries | QDir::NoDotAndDotDot,
                                                    QDir::Unsorted);
    struct Keyed
    {
        qint64 time;
        QString name;
        int index;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(size_t(entries.size()));
    for (int i = 0; i < entries.size(); ++i)
        keyed.push_back({entries.at(i).lastModified().toMSecsSinceEpoch(), entries.at(i).fileName(), i});
    std::sort(keyed.begin(), keyed.end(), [](const Keyed &a, const Keyed &b) {
        return a.time != b.time ? a.time > b.time : a.name < b.name;
    });
    QFileInfoList sorted;
    sorted.reserve(entries.size());
    for (const Keyed &k : keyed)
        sorted << entries.at(k.index);
    return sorted;
}

// The "*.xml" names of `dir` in the queue run's order: files, folders and links to what exists,
// hidden names left out, by name with letter case ignored; the entries QDir lists with its
// default filter and that sort. Read here straight from the folder: QDir's file information
// object per entry, made and dropped again, cost a tenth of a run over a full queue.
QStringList xmlNamesIgnoringCase(const QDir &dir)
{
    DIR *folder = ::opendir(QFile::encodeName(dir.path()).constData());
    if (!folder)
        return QStringList();
    struct Keyed
    {
        QString folded;
        QString name;
    };
    std::vector<Keyed> keyed;
    while (const dirent *entry = ::readdir(folder)) {
        const char *name = entry->d_name;
        const size_t length = std::strlen(name);
        if (name[0] == '.' || length < 4 || ::strcasecmp(name + length - 4, ".xml") != 0)
            continue;
        unsigned char type = entry->d_type;
        if (type == DT_UNKNOWN || type == DT_LNK) {
            struct stat st;
            if (::fstatat(::dirfd(folder), name, &st, AT_SYMLINK_NOFOLLOW) != 0)
                continue;
            if (S_ISLNK(st.st_mode))
                // A link counts whatever it leads to, as long as that exists.
                type = ::fstatat(::dirfd(folder), name, &st, 0) == 0 ? DT_REG : DT_UNKNOWN;
            else
                type = S_ISREG(st.st_mode) ? DT_REG : S_ISDIR(st.st_mode) ? DT_DIR : DT_UNKNOWN;
        }
        if (type != DT_REG && type != DT_DIR)
            continue;
        const QString decoded = QFile::decodeName(QByteArray::fromRawData(name, int(length)));
        keyed.push_back({decoded.toLower(), decoded});
    }
    ::closedir(folder);
    // Names equal but for letter case keep one order from run to run.
    std::sort(keyed.begin(), keyed.end(), [](const Keyed &a, const Keyed &b) {
        return a.folded != b.folded ? a.folded < b.folded : a.name < b.name;
    });
    QStringList names;
    names.reserve(int(keyed.size()));
    for (Keyed &k : keyed)
        names << std::move(k.name);
    return names;
}

QDir subdir(const QDir &dir, const QString &name, bool *ok)
{
    if (ok)
        *ok = true;
    if (name.isEmpty())
        return dir;
    QDir sub(dir.filePath(name));
    // A plain file of that name counts as missing, and mkpath then fails on it.
    if (!QFileInfo(sub.path()).isDir() && !dir.mkpath(name)) {
        qWarning().noquote() << "MessagingProcessor::subdir(): folder" << QDir::toNativeSeparators(sub.path())
                             << "could not be created";
        if (ok)
            *ok = false;
    }
    return sub;
}

bool quickMove(const QString &source, const QString &target)
{
    PROCESSOR_DEBUG().noquote() << "MessagingProcessor::move(): " + QDir::toNativeSeparators(source) + "-->" +
                                       QDir::toNativeSeparators(target);
    if (!renameIntoFreeName(source, target))
        return false;
    PROCESSOR_DEBUG().noquote() << "MessagingProcessor::move(): result " + target;
    return true;
}

bool runMove(const QString &source, const QString &target)
{
    PROCESSOR_DEBUG().noquote() << "MessagingProcessor::move(): " + QDir::toNativeSeparators(source) + "-->" +
                                       QDir::toNativeSeparators(target);
    const QByteArray from = QFile::encodeName(source);
    const QByteArray to = QFile::encodeName(target);
    bool moved = false;
    if (::linkat(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), 0) == 0) {
        moved = ::unlink(from.constData()) == 0;
        // The file stays where it was, under its one name, for the full move to deal with.
        if (!moved)
            ::unlink(to.constData());
    } else if (errno == EEXIST) {
        // A move stopped between its link and its unlink is finished; any other file of that
        // name is the full move's to number.
        moved = twinNames(from, to) && ::unlink(from.constData()) == 0;
    } else {
        // No links here (the file system, a file of another owner, a folder, another device).
        moved = renameIntoFreeName(source, target);
    }
    if (moved)
        PROCESSOR_DEBUG().noquote() << "MessagingProcessor::move(): result " + target;
    return moved;
}

QString move(const QString &source, const QString &target)
{
    // A run moves every file twice and nearly always to a free name: that case costs one call,
    // and the existence test, the comparison and the numbering wait for a taken name.
    if (quickMove(source, target))
        return target;
    QString result = target;
    if (QFileInfo::exists(target)) {
        // Compared with itself the file would be found equal and removed: the work it holds lost.
        if (sameFile(source, target)) {
            qWarning().noquote() << "MessagingProcessor::move(): source and target are the same file" << target;
            return QString();
        }
        const int equal = fileEqual(source, target);
        PROCESSOR_DEBUG().noquote() << "MessagingProcessor::move(): iEqual" << equal;
        bool removed = false;
        if (equal == 1) {
            removed = QFile::remove(target);
            if (!removed)
                qWarning().noquote() << "MessagingProcessor::move(): failed to remove des file " + target;
        }
        if (!removed) {
            const QFileInfo info(target);
            // Always numbered: for a.b.xml the plain a.xml would pose as a file of its own.
            const QString aside = info.dir().filePath(freeName(info.dir(), info.baseName(), info.suffix(), 1));
            if (!QFile::rename(target, aside))
                qWarning().noquote() << "MessagingProcessor::move(): rename failed " + target + "-->" + aside;
        }
    }
    if (!renameKeepingTarget(source, target)) {
        qWarning().noquote() << "MessagingProcessor::move(): rename failed!!! " + target;
        result.clear();
    }
    PROCESSOR_DEBUG().noquote() << "MessagingProcessor::move(): result " + result;
    return result;
}

void restoreTempFolder(const QDir &dir)
{
    const QDir temp(dir.filePath(QStringLiteral("temp")));
    if (!QFileInfo(temp.path()).isDir())
        return;
    const QStringList names = temp.entryList({QStringLiteral("*.xml")}, QDir::Files, QDir::Name | QDir::IgnoreCase);
    for (const QString &name : names) {
        // A run's move stopped between its two calls left the file under a second name: in the
        // folder it was taken from (not yet worked on), or in "backup" or "error" (done with).
        // Its name in "temp" goes; moved back, a finished command would be worked on again.
        const QByteArray inTemp = QFile::encodeName(temp.filePath(name));
        bool twin = false;
        for (const QString &other : {dir.filePath(name), dir.filePath(QStringLiteral("backup/") + name),
                                     dir.filePath(QStringLiteral("error/") + name)})
            twin = twin || twinNames(inTemp, QFile::encodeName(other));
        if (twin && ::unlink(inTemp.constData()) == 0)
            continue;
        move(temp.filePath(name), dir.filePath(name));
    }
}

// A test's kill at a chosen point, not at a moment of timing luck: with QUV_TEST_STOP_AT set
// to name or name:n the process stops itself (SIGSTOP) the n-th time it passes that point.
void stopPoint(const char *name)
{
    static const QString wanted = QString::fromLatin1(qgetenv("QUV_TEST_STOP_AT"));
    if (wanted.isEmpty())
        return;
    static int hits = 0;
    const QString point = wanted.section(QLatin1Char(':'), 0, 0);
    const int at = qMax(1, wanted.section(QLatin1Char(':'), 1, 1).toInt());
    if (point == QLatin1String(name) && ++hits == at) {
        qInfo("MessagingProcessor: stopped at %s", name);
        std::raise(SIGSTOP);
    }
}

} // namespace MessageFiles
