#include "messagingprocessor.h"

#include "appdatadir.h"
#include "commandfilerun.h"
#include "cnotificationlist.h"
#include "cauditlogfielddata.h"
#include "cdocumentaction.h"
#include "cdocumentactiondetails.h"
#include "cplugincommand.h"
#include "databaseentry.h"
#include "messagingsender.h"
#include "cpluginresult.h"
#include "csessionbase.h"
#include "localizedstring.h"
#include "messengeruserinfolist.h"
#include "messengerservice.h"
#include "quvservices.h"
#include "ntptime.h"
#include "cron.h"
#include "shardsessions.h"
#include "scriptmessagingpluginlist.h"

#include <QCoreApplication>
#include <QtConcurrent>
#include <QCryptographicHash>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTimer>
#include <QTranslator>
#include <QUuid>
#include <QtDebug>

#include <algorithm>
#include <memory>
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

// A plain qDebug builds its text even when the debug level is off; in the loops of the runs,
// over thousands of files, those texts cost about as much as the moves they describe.
#define PROCESSOR_DEBUG                                                                                  \
    for (bool debugOn_ = QLoggingCategory::defaultCategory()->isDebugEnabled(); debugOn_; debugOn_ = false) \
    qDebug

namespace {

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

// The folder part of a path, as a name for stat(); "." for a bare name.
QByteArray folderOf(const QByteArray &path)
{
    const int slash = path.lastIndexOf('/');
    return slash < 0 ? QByteArrayLiteral(".") : slash == 0 ? QByteArrayLiteral("/") : path.left(slash);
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

// A language becomes part of a file name: only a code such as "de", "sl_SI" or "zh-Hant-TW".
bool isLanguageCode(const QString &lang)
{
    static const QRegularExpression code(QStringLiteral("^[A-Za-z]{2,3}([_-][A-Za-z0-9]{1,8})*$"));
    return lang.size() <= 16 && code.match(lang).hasMatch();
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
                 const QSet<QString> *reserved = nullptr)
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

const char *const messagesContext = "MessagingProcessor";
const char MailMonitorTable[] = "quv_messenger_mail_monitor";
// The most monitor row changes that wait for a database that is away; past it the oldest go.
const int MaxPendingMonitorRows = 10000;
const int DefaultAnswerTimeoutSeconds = 300;

QVariantMap fitMonitorRow(const QVariantMap &row)
{
    static const DatabaseTable table = MessengerService::mailMonitorTable();
    return QUVServices::fitToColumns(table, row);
}

// The id a mail without one is recorded under: local time and process id.
QString fallbackMailId()
{
    return QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMddhhmmsszzz")) + QLatin1Char('_')
        + QString::number(qlonglong(::getpid()));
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

} // namespace

struct MessagingProcessor::StagedMails
{
    QString kind;
    QDir mail;
    // kind + ".part" until the commit, kind + ".done" after it.
    QDir part;
    // The command file names that go from the command folder's "temp" to "backup" with the commit.
    QStringList commands;
    // The path each written mail takes in the mail folder, kept taken until it is there.
    QStringList published;
    std::vector<std::function<void()>> written;
};

namespace {

const char StagingManifest[] = "commands";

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

QString stagingPath(const QDir &mail, const QString &kind, bool committed)
{
    return mail.filePath(kind + (committed ? QStringLiteral(".done") : QStringLiteral(".part")));
}

// Empties and removes a staging folder; its files are copies nobody needs any more.
void removeStaging(const QString &path)
{
    QDir dir(path);
    if (!QFileInfo(path).isDir() || QFileInfo(path).isSymLink())
        return;
    for (const QString &name : dir.entryList(QDir::Files | QDir::Hidden | QDir::System))
        dir.remove(name);
    if (!QDir().rmdir(path))
        qWarning().noquote() << "MessagingProcessor: staging folder " + path + " could not be removed";
}

// Moves a staged mail to `target`, or beside it under the next free number when the name was
// taken meanwhile: a staged mail is never dropped for a name.
bool publishMail(const QString &staged, const QString &target)
{
    if (renameIntoFreeName(staged, target))
        return true;
    const QFileInfo info(target);
    for (int attempt = 0; attempt < 3; ++attempt) {
        const QString free = info.dir().filePath(freeName(info.dir(), info.completeBaseName(), info.suffix(), 1));
        if (renameKeepingTarget(staged, free))
            return true;
    }
    qWarning().noquote() << "MessagingProcessor: staged mail " + staged + " could not be moved to the mail folder";
    return false;
}

} // namespace

MessagingProcessor::MessagingProcessor(QObject *parent)
    : QObject(parent)
{
    // Stored command files hold these types; reading one back needs their readers registered.
    MessengerUserInfoList();
    MessengerUserInfo();
    CNotification();
    CNotificationList();

    m_session = new CSessionBase(this);

    m_periodTimer = new QTimer(this);
    m_periodTimer->setSingleShot(false);
    connect(m_periodTimer, &QTimer::timeout, this, &MessagingProcessor::sendQueuedMessages);

    m_timetableTimer = new QTimer(this);
    m_timetableTimer->setSingleShot(true);
    connect(m_timetableTimer, &QTimer::timeout, this, &MessagingProcessor::timetableTimeout);

    // Commands left in the inbox by the previous run are taken up as soon as the loop runs.
    QTimer::singleShot(0, this, &MessagingProcessor::sendInboxMessages);

    m_cleanUpTimer = new QTimer(this);
    m_cleanUpTimer->setSingleShot(true);
    connect(m_cleanUpTimer, &QTimer::timeout, this, qOverload<>(&MessagingProcessor::deleteBackupFiles));

    QTimer::singleShot(0, this, qOverload<>(&MessagingProcessor::deleteBackupFiles));

    connect(this, &MessagingProcessor::outboxChanged, this, &MessagingProcessor::processOutbox);

    m_answerTimer = new QTimer(this);
    m_answerTimer->setSingleShot(true);
    m_answerTimer->setInterval(DefaultAnswerTimeoutSeconds * 1000);
    connect(m_answerTimer, &QTimer::timeout, this, &MessagingProcessor::answerTimedOut);
}

MessagingProcessor::~MessagingProcessor()
{
    PROCESSOR_DEBUG() << "MessagingProcessor::~MessagingProcessor()";
}

// ---- folders ----

QString MessagingProcessor::rootPath() const
{
    return m_messagingFolder.isEmpty() ? QDir(appDataDir()).filePath(QStringLiteral("Automation/Messages"))
                                       : m_messagingFolder;
}

QDir MessagingProcessor::messagesDir(const QString &subPath, bool *ok)
{
    // A fresh service account has no data folder yet, so the default root is made with its
    // parents as well.
    QDir dir(rootPath());
    bool made = QFileInfo(dir.path()).isDir() || dir.mkpath(QStringLiteral("."));
    if (made && !subPath.isEmpty()) {
        bool subMade = true;
        dir = subdir(dir, subPath, &subMade);
        made = subMade;
    } else if (!subPath.isEmpty()) {
        dir = QDir(dir.filePath(subPath));
    }
    if (!made) {
        const QString error = QStringLiteral("MessagingProcessor::messagesDir(): folder ") +
                              QDir::toNativeSeparators(dir.path()) + QStringLiteral(" could not be created");
        qWarning().noquote() << error;
        emit serviceMessage(ServiceError::WriteToFileFailed, error);
    }
    if (ok)
        *ok = made;
    return dir;
}

QDir MessagingProcessor::subdir(const QDir &dir, const QString &name, bool *ok)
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

QString MessagingProcessor::uniqueName(const QDir &dir, const QString &base, const QString &suffix)
{
    return freeName(dir, base, suffix, 0);
}

bool MessagingProcessor::quickMove(const QString &source, const QString &target)
{
    PROCESSOR_DEBUG().noquote() << "MessagingProcessor::move(): " + QDir::toNativeSeparators(source) + "-->" +
                                       QDir::toNativeSeparators(target);
    if (!renameIntoFreeName(source, target))
        return false;
    PROCESSOR_DEBUG().noquote() << "MessagingProcessor::move(): result " + target;
    return true;
}

bool MessagingProcessor::runMove(const QString &source, const QString &target)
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

QString MessagingProcessor::move(const QString &source, const QString &target)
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

bool MessagingProcessor::isSafeId(const QString &id, const QString &path)
{
    // A leading dot makes a hidden name, which no run lists: the work would be accepted and
    // never done. This covers "." and ".." too.
    if (id.startsWith(QLatin1Char('.')))
        return false;
    for (const QChar c : id) {
        if (c == QLatin1Char('/') || c.category() == QChar::Other_Control)
            return false;
    }
    if (path.isEmpty())
        return true;
    const QString root = QFileInfo(messagesDir().path()).canonicalFilePath();
    const QString inside = canonicalExistingPart(path);
    return !root.isEmpty() && !inside.isEmpty() && (inside == root || inside.startsWith(root + QLatin1Char('/')));
}

bool MessagingProcessor::isSafeUserId(const QString &userId)
{
    // The outbox's own processing folders hold the files of the folder itself: a user of one
    // of those names would have the start restore his pending files into the outbox's root,
    // where no run pushes them.
    static const QStringList processing{QStringLiteral("temp"), QStringLiteral("backup"), QStringLiteral("error")};
    return !processing.contains(userId) && isSafeId(userId, rootPath() + QStringLiteral("/outbox/") + userId);
}

template <typename Document>
bool MessagingProcessor::writeDocument(const Document &document, const char *function, const QString &folder,
                                       const QString &folderId, const QString &prefix, const QString &nameId,
                                       bool *idRefused, QString *errorText)
{
    if (idRefused)
        *idRefused = false;
    const auto refused = [function, idRefused, errorText](const char *what) {
        qWarning().noquote() << QStringLiteral("MessagingProcessor::%1(): refused %2")
                                    .arg(QLatin1String(function), QLatin1String(what));
        if (idRefused)
            *idRefused = true;
        if (errorText)
            *errorText = QStringLiteral("refused %1").arg(QLatin1String(what));
        return false;
    };
    // The texts are checked before any folder is made; the path, once it is known, is checked
    // with links resolved (a user folder may be a link).
    if (!folderId.isEmpty() && !isSafeUserId(folderId))
        return refused("user id");
    if (!isSafeId(nameId, QString()))
        return refused("file id");
    const QString sub = folderId.isEmpty() ? folder : folder + QLatin1Char('/') + folderId;
    bool ok = false;
    const QDir dir = messagesDir(sub, &ok);
    if (!ok) {
        if (errorText)
            *errorText = QStringLiteral("folder ") + QDir::toNativeSeparators(dir.path()) + QStringLiteral(" could not be created");
        return false;
    }
    const QString base = prefix + (nameId.isEmpty() ? generatedBase() : nameId);
    const QString path = dir.filePath(uniqueName(dir, base, QStringLiteral("xml")));
    if (!isSafeId(nameId, path))
        return refused("path");
    PROCESSOR_DEBUG().noquote() << QStringLiteral("MessagingProcessor::%1(): store to file ").arg(QLatin1String(function)) +
                                       QDir::toNativeSeparators(path);
    QString error;
    const bool written = document.serializeToFile(path, &error);
    if (!written) {
        // A short write (full disk) leaves a cut document that a run would take up as work the
        // caller was told had not been stored.
        QFile::remove(path);
        if (error.isEmpty())
            error = QStringLiteral("could not write ") + QDir::toNativeSeparators(path);
        emit serviceMessage(ServiceError::WriteToFileFailed, error);
        if (errorText)
            *errorText = error;
    }
    return written;
}

bool MessagingProcessor::queueMessageCommand(const CPluginCommand &command, QString *error)
{
    return writeDocument(command, "queueMessageCommand", QStringLiteral("queue"), QString(), QString(),
                         command.parameter(QStringLiteral("uid")).toString(), nullptr, error);
}

bool MessagingProcessor::saveMessageCommand(const CPluginCommand &command, QString *error)
{
    return writeDocument(command, "saveMessageCommand", QStringLiteral("inbox"), QString(), QString(),
                         command.parameter(QStringLiteral("uid")).toString(), nullptr, error);
}

bool MessagingProcessor::storeMessage(const CPluginCommand &command)
{
    return writeDocument(command, "storeMessage", QStringLiteral("outbox"),
                         command.parameter(QStringLiteral("receiverUserId")).toString(), QStringLiteral("cmd_"),
                         command.parameter(QStringLiteral("uid")).toString());
}

bool MessagingProcessor::storeEmailStatus(const CPluginResult &result, bool notify)
{
    const QString userId = result.value(QStringLiteral("senderUserId")).toString();
    bool refused = false;
    const bool written = writeDocument(result, "storeEmailStatus", QStringLiteral("outbox"), userId, QString(),
                                       result.value(QStringLiteral("msgid")).toString(), &refused);
    // A refused id stops before anything is written, and no run is started for it either.
    if (notify && !refused)
        emit outboxChanged(userId);
    return written;
}

void MessagingProcessor::restoreTempFolder(const QDir &dir)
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

bool MessagingProcessor::beginStaging(StagedMails &staged, const QString &kind)
{
    bool ok = false;
    staged.kind = kind;
    staged.mail = messagesDir(QStringLiteral("mail"), &ok);
    if (!ok)
        return false;
    recoverStaging(kind);
    const QString part = stagingPath(staged.mail, kind, false);
    if (!QDir().mkdir(part)) {
        // Written straight into the mail folder the mails are not lost, only the run's
        // all-or-nothing against a kill.
        qWarning().noquote() << "MessagingProcessor: staging folder " + part + " could not be made; mails are written "
                                "straight into the mail folder";
        return false;
    }
    staged.part = QDir(part);
    m_staged = &staged;
    return true;
}

void MessagingProcessor::commitStaging(StagedMails &staged)
{
    m_staged = nullptr;
    QByteArray manifest;
    for (const QString &name : qAsConst(staged.commands))
        manifest += QFile::encodeName(name) + '\0';
    QFile file(staged.part.filePath(QLatin1String(StagingManifest)));
    // Without its list a finished folder still gives its mails at a restart; only its
    // commands would be taken up again.
    if (!file.open(QIODevice::WriteOnly) || file.write(manifest) != manifest.size() || !file.flush())
        qWarning().noquote() << "MessagingProcessor: the command list of " + staged.part.path() + " could not be written";
    file.close();
    const QString done = stagingPath(staged.mail, staged.kind, true);
    if (::rename(QFile::encodeName(staged.part.path()).constData(), QFile::encodeName(done).constData()) == 0)
        staged.part = QDir(done);
    else
        qWarning().noquote() << "MessagingProcessor: staging folder " + staged.part.path() + " could not be committed";
    stopPoint(staged.kind == QLatin1String("inbox") ? "inbox-committed" : "queue-committed");
    for (const std::function<void()> &written : staged.written)
        written();
    staged.written.clear();
}

void MessagingProcessor::publishStaged(StagedMails &staged)
{
    for (const QString &target : qAsConst(staged.published)) {
        publishMail(staged.part.filePath(QFileInfo(target).fileName()), target);
        m_mailsInFlight.remove(target);
    }
    staged.published.clear();
}

void MessagingProcessor::endStaging(StagedMails &staged)
{
    m_staged = nullptr;
    for (const QString &target : qAsConst(staged.published))
        m_mailsInFlight.remove(target);
    if (!staged.part.path().isEmpty() && staged.part.path() != QLatin1String("."))
        removeStaging(staged.part.path());
}

void MessagingProcessor::finishStagedRun(StagedMails &staged, CommandFileRun &run, const QDir &temp, const QDir &backup,
                                         const char *composedPoint)
{
    stopPoint(composedPoint);
    commitStaging(staged);
    publishStaged(staged);
    for (const QString &name : qAsConst(staged.commands))
        run.moveLater(temp.filePath(name), backup.filePath(name));
}

void MessagingProcessor::recoverStaging(const QString &kind)
{
    const QDir mail(rootPath() + QStringLiteral("/mail"));
    const QString done = stagingPath(mail, kind, true);
    if (QFileInfo(done).isDir() && !QFileInfo(done).isSymLink()) {
        qInfo().noquote() << "MessagingProcessor: finishing the committed run " + done;
        const QDir staged(done);
        for (const QString &name : staged.entryList({QStringLiteral("*.xml")}, QDir::Files, QDir::Name))
            publishMail(staged.filePath(name), mail.filePath(name));
        QFile file(staged.filePath(QLatin1String(StagingManifest)));
        const QByteArray manifest = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
        const QDir commands(rootPath() + QLatin1Char('/') + kind);
        const QDir temp(commands.filePath(QStringLiteral("temp")));
        const QDir backup = subdir(commands, QStringLiteral("backup"));
        for (const QByteArray &encoded : manifest.split('\0')) {
            const QString name = QFile::decodeName(encoded);
            if (name.isEmpty() || name.contains(QLatin1Char('/')) || !QFileInfo::exists(temp.filePath(name)))
                continue;
            // A move stopped between its link and its unlink is finished by either call.
            if (!runMove(temp.filePath(name), backup.filePath(name)))
                move(temp.filePath(name), backup.filePath(name));
        }
        removeStaging(done);
    }
    removeStaging(stagingPath(mail, kind, false));
}

void MessagingProcessor::restoreTempMessages()
{
    PROCESSOR_DEBUG() << "MessagingProcessor::restoreTempMessages: begin";
    // A run stopped before its commit is dropped, so its commands come back from "temp" below;
    // one stopped after it is finished first, so its commands do not.
    for (const QString &kind : {QStringLiteral("inbox"), QStringLiteral("queue")})
        recoverStaging(kind);
    // Commands and pushes interrupted by a stop are taken up again just as mails are: a file in
    // "temp" was being worked on and has not reached "backup" or "error".
    for (const QString &folder : {QStringLiteral("mail"), QStringLiteral("inbox"), QStringLiteral("queue")}) {
        const QDir dir(messagesDir().filePath(folder));
        if (QFileInfo(dir.path()).isDir())
            restoreTempFolder(dir);
    }
    const QDir outbox(messagesDir().filePath(QStringLiteral("outbox")));
    if (QFileInfo(outbox.path()).isDir()) {
        restoreTempFolder(outbox);
        static const QStringList processing{QStringLiteral("temp"), QStringLiteral("backup"), QStringLiteral("error")};
        const QStringList users = outbox.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name | QDir::IgnoreCase);
        for (const QString &user : users) {
            if (!processing.contains(user))
                restoreTempFolder(QDir(outbox.filePath(user)));
        }
    }
    PROCESSOR_DEBUG() << "MessagingProcessor::restoreTempMessages: end";
}

// ---- texts ----

void MessagingProcessor::loadTranslations(const QString &lang)
{
    // A language without a file is remembered apart, in a bounded set: it must not take one of
    // the translator slots for good, nor be looked for at every text.
    const auto missing = [this, &lang] {
        if (m_missingTranslations.size() >= maxMissingTranslations)
            m_missingTranslations.clear();
        m_missingTranslations.insert(lang);
    };
    if (!isLanguageCode(lang)) {
        qWarning() << "MessagingProcessor::loadTranslations(): language is no language code, no translation file used";
        missing();
        return;
    }
    if (m_translators.size() >= maxTranslators && !m_translators.contains(lang)) {
        if (!m_translatorLimitReported)
            qWarning() << "MessagingProcessor::loadTranslations(): no more than" << maxTranslators
                       << "languages are kept; further languages use the service language";
        m_translatorLimitReported = true;
        return;
    }
    const QString dir = QCoreApplication::applicationDirPath() + QStringLiteral("/../translations");
    const QString fileName = QStringLiteral("quv4_") + lang;
    auto *translator = new QTranslator(this);
    if (!translator->load(fileName, dir)) {
        qWarning().noquote() << "MessagingProcessor::loadTranslations(): " + fileName + " could not be loaded";
        delete translator;
        missing();
        return;
    }
    delete m_translators.value(lang);
    m_translators.insert(lang, translator);
}

QString MessagingProcessor::translate(const QString &lang, const char *context, const char *sourceText,
                                      const char *disambiguation)
{
    return translate(lang, context, sourceText, disambiguation, -1);
}

QString MessagingProcessor::translate(const QString &lang, const char *context, const char *sourceText,
                                      const char *disambiguation, int n)
{
    if (lang.isEmpty())
        return QCoreApplication::translate(context, sourceText, disambiguation, n);
    if (!m_translators.contains(lang) && !m_missingTranslations.contains(lang))
        loadTranslations(lang);
    const QTranslator *translator = m_translators.value(lang);
    if (!translator || translator->isEmpty())
        return QCoreApplication::translate(context, sourceText, disambiguation, n);
    QString answer = translator->translate(context, sourceText, disambiguation, n);
    if (answer.isEmpty())
        return QCoreApplication::translate(context, sourceText, disambiguation, n);
    // The application's translate puts the count in; a translator asked directly leaves "%n".
    if (n >= 0)
        answer.replace(QLatin1String("%n"), QString::number(n));
    return answer;
}

QString MessagingProcessor::textParameter(const CPluginCommand &command, const QString &key,
                                          const QString &translationsKey, const QString &lang) const
{
    const QVariant value = command.parameter(key);
    QString text;
    if (value.userType() == QMetaType::QByteArray) {
        const QByteArray bytes = value.toByteArray();
        if (!bytes.isNull()) {
            const int zero = bytes.indexOf('\0');
            text = QString::fromUtf8(zero < 0 ? bytes : bytes.left(zero));
        }
    } else {
        text = value.toString();
    }
    if (!lang.isEmpty())
        text = LocalizedString(text, command.parameter(translationsKey).toList()).tr(lang);
    return text;
}

QString MessagingProcessor::givenSubject(const CPluginCommand &command, const QString &lang) const
{
    return textParameter(command, QStringLiteral("emailSubject"), QStringLiteral("emailSubjectTranslations"), lang);
}

QString MessagingProcessor::subject(const CPluginCommand &command, const QString &lang)
{
    const QString text = givenSubject(command, lang);
    if (text.isEmpty())
        return translate(lang, messagesContext,
                         //: Quv Zarn notice
                         QT_TRANSLATE_NOOP("MessagingProcessor", "Obvestilo Quv Zarn"));
    return text;
}

QString MessagingProcessor::body(const CPluginCommand &command, const QString &lang) const
{
    return textParameter(command, QStringLiteral("emailMessage"), QStringLiteral("emailMessageTranslations"), lang);
}

// ---- settings ----

void MessagingProcessor::setMessagingFolder(const QString &folder) { m_messagingFolder = folder; }
void MessagingProcessor::setUserRemindersDeleteDays(int days) { m_userRemindersDeleteDays = days; }
void MessagingProcessor::setBackupFilesDeleteDays(int days) { m_backupFilesDeleteDays = days; }
void MessagingProcessor::setSenderEmail(const QString &address) { m_senderEmail = address; }

// ---- timetable ----

void MessagingProcessor::setClock(const std::function<QDateTime()> &clock) { m_clock = clock; }

QDateTime MessagingProcessor::now() const
{
    return m_clock ? m_clock() : QDateTime::currentDateTime();
}

// The new timetable holds from now on: the moment the old one waited for, perhaps a year
// ahead, is dropped, or queued mail would wait for it whatever the new timetable says.
void MessagingProcessor::setSchedule(const Schedule &schedule)
{
    PROCESSOR_DEBUG() << "MessagingProcessor::setSchedule(): begin";
    m_schedule = schedule;
    m_timetableTimer->stop();
    m_timetableDue = QDateTime();
    setTimetableTimer();
}

void MessagingProcessor::runPeriodTimer(int msecs)
{
    PROCESSOR_DEBUG().noquote() << "MessagingProcessor::runPeriodTimer(): msec " + QString::number(msecs) + ", "
                                       + QTime(0, 0).addMSecs(qMax(0, msecs)).toString(QStringLiteral("hh:mm:ss"));
    if (msecs > 0)
        m_periodTimer->start(msecs);
    else
        m_periodTimer->stop();
}

void MessagingProcessor::startPeriodTimer()
{
    PROCESSOR_DEBUG("MessagingProcessor::startPeriodTimer: begin");
    m_periodTimer->stop();
    PROCESSOR_DEBUG("MessagingProcessor::startPeriodTimer: end");
}

// Nothing reads the flag: the runs go on as before.
void MessagingProcessor::pause()
{
    m_paused = true;
}

void MessagingProcessor::resume()
{
    m_paused = false;
}

namespace {

// A queued "sendActionMessage" command's mails, each with its receiver's user id, in the
// receivers' order.
struct PreparedActionMails
{
    QString connectionId;
    std::vector<std::pair<QString, Message>> mails;
};

} // namespace

std::any MessagingProcessor::queuedActionMails(const CPluginCommand &command) const
{
    if (command.command() != QLatin1String("sendActionMessage"))
        return std::any();
    PreparedActionMails prepared;
    prepared.connectionId = command.parameter(QStringLiteral("internalConnectionId")).toString();
    const QString senderEmail = command.parameter(QStringLiteral("senderEmail")).toString();
    const QVariant senderUserId = command.parameter(QStringLiteral("senderUserId"));
    const QVariant uid = command.parameter(QStringLiteral("uid"));
    const MessengerUserInfoList list = qvariant_cast<MessengerUserInfoList>(command.parameter(QStringLiteral("receivers")));
    prepared.mails.reserve(size_t(list.size()));
    for (const MessengerUserInfo &receiver : list) {
        const QString lang = receiver.userLang();
        const QString subject = givenSubject(command, lang);
        // An empty subject takes the processor's own translation, which may load translators:
        // that command is left to the run's thread.
        if (subject.isEmpty())
            return std::any();
        prepared.mails.emplace_back(receiver.userId(), actionMail(senderEmail, receiver, subject, body(command, lang),
                                                                  prepared.connectionId, senderUserId, uid));
    }
    return prepared;
}

bool MessagingProcessor::addQueuedCommand(const CPluginCommand &command, QMap<QString, QList<Message>> &digests,
                                          QMap<QString, QString> &connections)
{
    const QString commandName = command.command();
    const QString connectionId = command.parameter(QStringLiteral("internalConnectionId")).toString();
    const QVariant receivers = command.parameter(QStringLiteral("receivers"));
    if (commandName == QLatin1String("sendActionMessage")) {
        const QString senderEmail = command.parameter(QStringLiteral("senderEmail")).toString();
        const QVariant senderUserId = command.parameter(QStringLiteral("senderUserId"));
        const QVariant uid = command.parameter(QStringLiteral("uid"));
        const MessengerUserInfoList list = qvariant_cast<MessengerUserInfoList>(receivers);
        PROCESSOR_DEBUG() << "MessagingProcessor::sendQueuedMessages(): receivers " << list;
        for (const MessengerUserInfo &receiver : list) {
            const QString lang = receiver.userLang();
            digests[receiver.userId()] << actionMail(senderEmail, receiver, subject(command, lang), body(command, lang),
                                                     connectionId, senderUserId, uid);
            connections[receiver.userId()] = connectionId;
        }
    } else if (commandName == QLatin1String("sendActionMessages")) {
        const QMap<QString, QList<Message>> mails = indexedMails(receivers.toMap(), command);
        for (auto it = mails.cbegin(); it != mails.cend(); ++it) {
            digests[it.key()] << it.value();
            connections[it.key()] = connectionId;
        }
    } else if (commandName == QLatin1String("sendNotificationMessages")) {
        sendNotificationsMail(qvariant_cast<MessengerUserInfoList>(receivers), command);
    } else {
        return false;
    }
    return true;
}

void MessagingProcessor::writeDigests(const QMap<QString, QList<Message>> &digests)
{
    // A digest joins up to every queued message of its user: serializing and writing it on
    // the pool, while the next one is joined, pays in memory as on a disk. The names are
    // still given out here in order, and the chain starts once every digest is written.
    OrderedWrites writes;
    m_mailWrites = &writes;
    const auto stopWrites = qScopeGuard([this] { m_mailWrites = nullptr; });
    // The joins themselves are made side by side on the pool too, a few users to a task.
    std::vector<const QList<Message> *> lists;
    lists.reserve(size_t(digests.size()));
    for (const QList<Message> &list : qAsConst(digests))
        lists.push_back(&list);
    std::vector<Message> joined(lists.size());
    std::vector<QFuture<void>> joins;
    const size_t perTask = qMax<size_t>(1, lists.size() / size_t(4 * QThreadPool::globalInstance()->maxThreadCount()));
    for (size_t first = 0; first < lists.size(); first += perTask) {
        const size_t end = qMin(lists.size(), first + perTask);
        joins.push_back(QtConcurrent::run(QThreadPool::globalInstance(), [&lists, &joined, first, end] {
            for (size_t i = first; i < end; ++i)
                joined[i] = joinedMail(*lists[i]);
        }));
    }
    for (size_t i = 0; i < lists.size(); ++i) {
        PROCESSOR_DEBUG() << "MessagingProcessor::joinAndSendMail(): begin; count" << lists[i]->size();
        joins[i / perTask].waitForFinished();
        sendJoinedMail(joined[i]);
    }
    writes.finish();
    CommandFileRun::releaseLater(std::move(joined));
}

void MessagingProcessor::sendQueuedMessages()
{
    PROCESSOR_DEBUG() << "MessagingProcessor::sendQueuedMessages(): begin";
    const QDir queue = messagesDir(QStringLiteral("queue"));
    const QDir error = subdir(queue, QStringLiteral("error"));
    const QDir backup = subdir(queue, QStringLiteral("backup"));
    const QDir temp = subdir(queue, QStringLiteral("temp"));
    PROCESSOR_DEBUG().noquote() << "MessagingProcessor::sendQueuedMessages(): dir " + queue.absolutePath();
    QStringList names = xmlNamesIgnoringCase(queue);
    QMap<QString, QList<Message>> digests;
    QMap<QString, QString> connections;
    CommandFileRun run(queue, names, temp, &MessagingProcessor::runMove,
                       [this](const QString &source, const QString &target) { return move(source, target); },
                       CommandFileRun::Announce(),
                       [this](CommandFileRun::File &file) { file.prepared = queuedActionMails(file.command); });
    // A queued command goes to "backup" with the run's commit, once the digests holding its
    // messages are written; before, a kill lost them (the command in "backup", no digest yet).
    StagedMails staged;
    const bool staging = !names.isEmpty() && beginStaging(staged, QStringLiteral("queue"));
    const auto composed = [&staged](const QString &, const QString &name) { staged.commands << name; };
    CommandFileRun::File file;
    while (run.next(&file)) {
        const QString &name = file.name;
        const QString &moved = file.moved;
        if (moved.isEmpty())
            continue;
        const CPluginCommand &command = file.command;
        if (!file.read) {
            qWarning("MessagingProcessor::sendQueuedMessages(): read from file failed!!");
            run.moveLater(moved, error.filePath(name));
            continue;
        }
        const QString commandName = command.command();
        PROCESSOR_DEBUG().noquote() << "MessagingProcessor::sendQueuedMessages(): next " + commandName;
        if (const auto *prepared = std::any_cast<PreparedActionMails>(&file.prepared)) {
            PROCESSOR_DEBUG() << "MessagingProcessor::sendQueuedMessages(): receivers "
                              << qvariant_cast<MessengerUserInfoList>(command.parameter(QStringLiteral("receivers")));
            for (const auto &mail : prepared->mails) {
                digests[mail.first] << mail.second;
                connections[mail.first] = prepared->connectionId;
            }
            composed(moved, name);
            continue;
        }
        if (!addQueuedCommand(command, digests, connections)) {
            qWarning("MessagingProcessor::sendQueuedMessages(): command unsupported");
            run.moveLater(moved, error.filePath(name));
            continue;
        }
        composed(moved, name);
    }
    // The digests and the sending chain see the folders as the moves leave them.
    run.finish();
    PROCESSOR_DEBUG().noquote() << "MessagingProcessor::sendQueuedMessages(): count " + QString::number(digests.size());
    writeDigests(digests);
    if (staging) {
        finishStagedRun(staged, run, temp, backup, "queue-composed");
    } else {
        for (const QString &name : qAsConst(staged.commands))
            run.moveLater(temp.filePath(name), backup.filePath(name));
    }
    run.finish();
    if (staging)
        endStaging(staged);
    CommandFileRun::releaseLater(std::move(digests));
    CommandFileRun::releaseLater(std::move(connections));
    CommandFileRun::releaseLater(std::move(names));
    sendQueuedMail();
    setTimetableTimer();
    PROCESSOR_DEBUG() << "MessagingProcessor::sendQueuedMessages(): end";
}

namespace {

// The age rule "changed + N days before today's midnight" as one instant to compare with: a
// local date and time per file would cost more than the removal itself.
qint64 ageLimit(int days, const QDate &today)
{
    return QDateTime(today.addDays(-days), QTime(0, 0)).toMSecsSinceEpoch();
}

bool isOld(const QFileInfo &file, qint64 limit)
{
    struct stat st;
    if (::lstat(QFile::encodeName(file.absoluteFilePath()).constData(), &st) != 0)
        return false;
    return qint64(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000 < limit;
}

// Whether `path`, links resolved, lies inside the canonical `root`: a user or backup folder
// that is a link must not lead the clean-up to files elsewhere.
bool insideRoot(const QString &path, const QString &root)
{
    const QString canonical = QFileInfo(path).canonicalFilePath();
    return !root.isEmpty() && !canonical.isEmpty() && canonical.startsWith(root + QLatin1Char('/'));
}

QString rootOf(const QDir &folder)
{
    return QFileInfo(folder.absolutePath() + QStringLiteral("/..")).canonicalFilePath();
}

// The users' folders: not the outbox's own processing folders, which no user id names.
QFileInfoList userFolders(const QDir &outbox)
{
    static const QStringList processing{QStringLiteral("temp"), QStringLiteral("backup"), QStringLiteral("error")};
    QFileInfoList users = outbox.entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot);
    users.erase(std::remove_if(users.begin(), users.end(),
                               [](const QFileInfo &user) { return processing.contains(user.fileName()); }),
                users.end());
    return users;
}

// Moves the old ".xml" files of `folder` into its "backup"; how many.
int moveOldFiles(const QDir &folder, qint64 limit, const QString &root)
{
    bool ok = false;
    const QDir backup = MessagingProcessor::subdir(folder, QStringLiteral("backup"), &ok);
    if (!ok || !insideRoot(backup.absolutePath(), root))
        return 0;
    const QFileInfoList entries = folder.entryInfoList({QStringLiteral("*.xml")}, QDir::Files | QDir::Hidden | QDir::System, QDir::Unsorted);
    PROCESSOR_DEBUG() << "MessagingProcessor::moveOutboxFiles(QDir): count=" << entries.size();
    int moved = 0;
    for (const QFileInfo &entry : entries) {
        // rename refuses an existing target, so a name already in "backup" stays for the next run.
        if (isOld(entry, limit) && QFile::rename(entry.absoluteFilePath(), backup.filePath(entry.fileName())))
            ++moved;
    }
    PROCESSOR_DEBUG() << "MessagingProcessor::deleteBackupFiles(QDir): moved=" << moved;
    return moved;
}

} // namespace

void MessagingProcessor::deleteBackupFiles()
{
    PROCESSOR_DEBUG() << "MessagingProcessor::deleteBackupFiles(): begin";
    const QDir mail = messagesDir(QStringLiteral("mail"));
    const QDir queue = messagesDir(QStringLiteral("queue"));
    const QDir inbox = messagesDir(QStringLiteral("inbox"));
    const QDir outbox = messagesDir(QStringLiteral("outbox"));
    if (!m_cleanUpTimer->isActive()) {
        const QDateTime current = now();
        const QDateTime next(current.date().addDays(1), QTime(0, 5));
        m_cleanUpTimer->start(int(current.secsTo(next) * 1000));
    }
    const int backupDays = m_backupFilesDeleteDays;
    const int outboxDays = m_userRemindersDeleteDays;
    const QDate today = now().date();
    QtConcurrent::run([mail, queue, inbox, outbox, backupDays, today]() { deleteBackupFilesOn(mail, queue, inbox, outbox, backupDays, today); });
    QtConcurrent::run([outbox, outboxDays, today]() { moveOldOutboxFiles(outbox, outboxDays, today); });
    PROCESSOR_DEBUG() << "MessagingProcessor::deleteBackupFiles(): end";
}

int MessagingProcessor::deleteOldFiles(const QDir &dir, int days, const QDate &today, const QString &root)
{
    PROCESSOR_DEBUG().noquote() << "MessagingProcessor::deleteBackupFiles(QDir): begin; path=" + dir.absolutePath();
    int deleted = 0;
    if (insideRoot(dir.absolutePath(), root)) {
        const qint64 limit = ageLimit(days, today);
        const QFileInfoList entries = dir.entryInfoList({QStringLiteral("*.xml")}, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System | QDir::Hidden, QDir::Unsorted);
        PROCESSOR_DEBUG() << "MessagingProcessor::deleteBackupFiles(QDir): count=" << entries.size();
        for (const QFileInfo &entry : entries) {
            if (isOld(entry, limit) && QFile::remove(entry.absoluteFilePath()))
                ++deleted;
        }
    }
    PROCESSOR_DEBUG() << "MessagingProcessor::deleteBackupFiles(QDir): end; deleted=" << deleted;
    return deleted;
}

void MessagingProcessor::deleteBackupFiles(QDir dir, int days)
{
    deleteOldFiles(dir, days, QDate::currentDate(), rootOf(dir));
}

void MessagingProcessor::deleteBackupFilesS(QDir mail, QDir queue, QDir inbox, QDir outbox, int days)
{
    deleteBackupFilesOn(mail, queue, inbox, outbox, days, QDate::currentDate());
}

void MessagingProcessor::deleteBackupFilesOn(const QDir &mail, const QDir &queue, const QDir &inbox, const QDir &outbox,
                                             int days, const QDate &today)
{
    PROCESSOR_DEBUG() << "MessagingProcessor::deleteBackupFilesS(): begin";
    const QString root = rootOf(outbox);
    try {
        deleteOldFiles(subdir(mail, QStringLiteral("backup")), days, today, root);
        PROCESSOR_DEBUG() << "MessagingProcessor::deleteBackupFilesS(): mail done";
        deleteOldFiles(subdir(queue, QStringLiteral("backup")), days, today, root);
        PROCESSOR_DEBUG() << "MessagingProcessor::deleteBackupFilesS(): queue done";
        deleteOldFiles(subdir(inbox, QStringLiteral("backup")), days, today, root);
        PROCESSOR_DEBUG() << "MessagingProcessor::deleteBackupFilesS(): inbox done";
        deleteOldFiles(subdir(outbox, QStringLiteral("backup")), days, today, root);
        for (const QFileInfo &user : userFolders(outbox)) {
            if (insideRoot(user.filePath(), root))
                deleteOldFiles(subdir(QDir(user.filePath()), QStringLiteral("backup")), days, today, root);
        }
        PROCESSOR_DEBUG() << "MessagingProcessor::deleteBackupFilesS(): outbox done";
    } catch (...) {
        qWarning("MessagingProcessor::deleteBackupFilesS(): EXCEPTION!!!");
    }
    PROCESSOR_DEBUG() << "MessagingProcessor::deleteBackupFilesS(): end";
}

int MessagingProcessor::moveOldOutboxFiles(const QDir &outbox, int days, const QDate &today)
{
    PROCESSOR_DEBUG() << "MessagingProcessor::moveOutboxFiles(): begin";
    const QString root = rootOf(outbox);
    const qint64 limit = ageLimit(days, today);
    // The statuses of mails nobody asked for (notification summaries) lie in the outbox itself
    // and no run ever pushes them: they age as the users' files do.
    int total = insideRoot(outbox.absolutePath(), root) ? moveOldFiles(outbox, limit, root) : 0;
    for (const QFileInfo &user : userFolders(outbox)) {
        if (insideRoot(user.filePath(), root))
            total += moveOldFiles(QDir(user.filePath()), limit, root);
    }
    PROCESSOR_DEBUG() << "MessagingProcessor::moveOutboxFiles(): outbox done";
    PROCESSOR_DEBUG() << "MessagingProcessor::moveOutboxFiles(): end";
    return total;
}

void MessagingProcessor::moveOutboxFiles(QDir outbox, int days)
{
    moveOldOutboxFiles(outbox, days, QDate::currentDate());
}

void MessagingProcessor::setTimetableTimer()
{
    PROCESSOR_DEBUG() << "MessagingProcessor::setTimetableTimer(): begin";
    if (m_schedule.timetable().isEmpty() || m_timetableTimer->isActive()) {
        PROCESSOR_DEBUG() << "MessagingProcessor::setTimetableTimer(): timetable is empty or tt timer is running";
        return;
    }
    const QDateTime current = now();
    PROCESSOR_DEBUG().noquote() << "MessagingProcessor::setTimetableTimer(): now " + current.toString(Qt::TextDate);
    QDateTime runTime;
    for (const QSharedPointer<ScheduleEntry> &entry : m_schedule.timetable()) {
        cron::cronexpr expression;
        try {
            expression = cron::make_cron(entry->scheduleString().toUtf8());
        } catch (const cron::bad_cronexpr &e) {
            PROCESSOR_DEBUG().noquote() << "MessagingProcessor::setTimetableTimer(): " + QString::fromUtf8(e.what());
            continue;
        }
        const std::time_t next = cron::cron_next(expression, std::time_t(current.toSecsSinceEpoch()));
        const QDateTime candidate = QDateTime::fromSecsSinceEpoch(next == -1 ? -1 : qint64(next));
        PROCESSOR_DEBUG().noquote() << "MessagingProcessor::setTimetableTimer(): next entry " + entry->id() + entry->scheduleString();
        if (current < candidate) {
            runTime = candidate;
            break;
        }
    }
    PROCESSOR_DEBUG().noquote() << "MessagingProcessor::setTimetableTimer(): next run " + runTime.toString(Qt::TextDate) + " "
                                       + runTime.toString(Qt::TextDate);
    const qint64 wanted = (runTime.isValid() ? current.msecsTo(runTime) : 0) + 1000;
    // A moment beyond the int range of QTimer would never be armed and the queue would wait
    // for good; it is reached by day-long steps instead.
    m_timetableDue = wanted > maxTimetableDelay ? runTime.addMSecs(1000) : QDateTime();
    const int delay = int(qMin<qint64>(wanted, maxTimetableDelay));
    PROCESSOR_DEBUG().noquote() << "MessagingProcessor::setTimetableTimer(): msec " + QString::number(delay) + ", "
                                       + QTime(0, 0).addMSecs(delay).toString(Qt::TextDate);
    m_timetableTimer->start(delay);
    PROCESSOR_DEBUG() << "MessagingProcessor::setTimetableTimer(): end";
}

void MessagingProcessor::timetableTimeout()
{
    if (m_timetableDue.isValid()) {
        const qint64 left = now().msecsTo(m_timetableDue);
        if (left > 0) {
            PROCESSOR_DEBUG() << "MessagingProcessor::setTimetableTimer(): intermediate expiry; msec left" << left;
            m_timetableTimer->start(int(qMin<qint64>(left, maxTimetableDelay)));
            return;
        }
        m_timetableDue = QDateTime();
    }
    sendQueuedMessages();
}

void MessagingProcessor::saveMessage(const Message &message)
{
    if (!m_monitorRows)
        return;
    const QString id = message.id().isEmpty() ? fallbackMailId() : message.id();
    const QVariantMap row{
        {QStringLiteral("id"), id},
        {QStringLiteral("sender"), message.from()},
        {QStringLiteral("receiver"), message.to()},
        {QStringLiteral("cc"), message.cc()},
        {QStringLiteral("bcc"), message.bcc()},
        {QStringLiteral("subject"), message.subject()},
        {QStringLiteral("body"), message.body().toUtf8()},
        {QStringLiteral("date_sent"), QDateTime::currentDateTime()},
    };
    writeMonitorRow(PendingRow{true, fitMonitorRow(row), "saveMessage", id});
}

void MessagingProcessor::writeMonitorRow(const PendingRow &row)
{
    // A connection its owner closed takes no row. One that a lost server closed (here, or by
    // the service's reconnect, which leaves this handle invalid) keeps the row until it is back.
    if (!m_database.isOpen() && m_database.isValid() && !m_connectionLost && m_pendingRows.isEmpty())
        return;
    m_pendingRows.append(row);
    if (m_pendingRows.size() > MaxPendingMonitorRows) {
        qWarning().noquote() << QStringLiteral("MessagingProcessor::%1: monitor row of %2 dropped: more than %3 wait for the "
                                               "database")
                                    .arg(QLatin1String(m_pendingRows.first().function), m_pendingRows.first().id)
                                    .arg(MaxPendingMonitorRows);
        m_pendingRows.removeFirst();
    }
    if (!flushMonitorRows())
        qWarning().noquote() << QStringLiteral("MessagingProcessor::%1: monitor row of %2 waits for the database (%3 waiting)")
                                    .arg(QLatin1String(row.function), row.id)
                                    .arg(m_pendingRows.size());
}

bool MessagingProcessor::flushMonitorRows()
{
    const int waiting = m_pendingRows.size();
    while (!m_pendingRows.isEmpty()) {
        if (!applyMonitorRow(m_pendingRows.first()))
            return false;
        m_pendingRows.removeFirst();
    }
    if (waiting > 1)
        qInfo().noquote() << QStringLiteral("MessagingProcessor::flushMonitorRows: %1 monitor row change(s) written after "
                                            "the database came back")
                                 .arg(waiting);
    return true;
}

bool MessagingProcessor::applyMonitorRow(const PendingRow &row)
{
    const auto statement = [this, &row] {
        return row.insert ? DatabaseEntry::addEntry(m_database, QLatin1String(MailMonitorTable), row.values)
                          : DatabaseEntry::updateEntry(m_database, QLatin1String(MailMonitorTable), row.values, {QStringLiteral("id")});
    };
    if (m_database.isOpen() && statement()) {
        m_connectionLost = false;
        return true;
    }
    const QString error = DatabaseEntry::lastError();
    // Only a lost connection is worth one more try; any other failure would fail again.
    if (m_database.isOpen() && (!m_databaseDriver || m_databaseDriver->errorVerdict(error) != 1)) {
        qWarning().noquote() << QStringLiteral("MessagingProcessor::%1: monitor row of ").arg(QLatin1String(row.function)) + row.id
                                    + QStringLiteral(" not written: ") + error;
        return true;
    }
    if (!m_connectionLost)
        qWarning().noquote() << QStringLiteral("MessagingProcessor::%1: connection lost, reopening it for ").arg(QLatin1String(row.function))
                                    + row.id;
    m_connectionLost = true;
    m_database.close();
    if (!m_database.isValid() || !m_database.open() || !statement())
        return false;
    m_connectionLost = false;
    return true;
}

// ---- the sending chain ----

void MessagingProcessor::setAnswerTimeout(int seconds)
{
    m_answerTimer->setInterval(qMax(1, seconds) * 1000);
}

int MessagingProcessor::answerTimeout() const
{
    return m_answerTimer->interval() / 1000;
}

void MessagingProcessor::sendQueuedMail()
{
    PROCESSOR_DEBUG("MessagingProcessor::sendQueuedMail(): begin");
    if (!m_flight.id.isEmpty()) {
        PROCESSOR_DEBUG().noquote() << "MessagingProcessor::sendQueuedMail(): " + m_flight.id + " awaits its answer";
        return;
    }
    // An answer given within the hand-over (a plug-in that reports at once) asks for the next
    // mail from inside it; the loop below takes that up instead of going one level deeper for
    // every mail of the folder.
    if (m_handingOver) {
        m_handOverAgain = true;
        return;
    }
    m_handingOver = true;
    do {
        m_handOverAgain = false;
        if (!handOverNewestMail())
            break;
    } while (m_handOverAgain && m_flight.id.isEmpty());
    m_handingOver = false;
    PROCESSOR_DEBUG("MessagingProcessor::sendQueuedMail(): end");
}

QString MessagingProcessor::nextMailName(const QDir &mail)
{
    const qint64 stamp = changeStamp(mail.path());
    // An empty list is cheap to refresh and catches a file written between a listing and the
    // move that followed it.
    if (stamp != m_mailFolderStamp || m_mailQueue.isEmpty()) {
        const QFileInfoList entries = newestFirst(mail);
        m_mailQueue.clear();
        for (const QFileInfo &entry : qAsConst(entries))
            m_mailQueue << entry.fileName();
        m_mailFolderStamp = stamp;
    }
    PROCESSOR_DEBUG() << "MessagingProcessor::sendQueuedMail(): count" << m_mailQueue.size();
    return m_mailQueue.isEmpty() ? QString() : m_mailQueue.takeFirst();
}

bool MessagingProcessor::handOverNewestMail()
{
    // Without a mail folder nothing waits; the chain makes no folders for nothing.
    if (!QFileInfo(rootPath() + QStringLiteral("/mail")).isDir())
        return false;
    bool ok = false;
    const QDir mail = messagesDir(QStringLiteral("mail"), &ok);
    if (!ok)
        return false;
    const QDir error = subdir(mail, QStringLiteral("error"));
    subdir(mail, QStringLiteral("backup"));
    const QDir temp = subdir(mail, QStringLiteral("temp"));
    while (true) {
        const QString name = nextMailName(mail);
        if (name.isEmpty())
            return false;
        const QString moved = move(mail.filePath(name), temp.filePath(name));
        // The folder changed by our own hand only: the list stays in step with it.
        m_mailFolderStamp = changeStamp(mail.path());
        if (moved.isEmpty())
            continue;
        Message message;
        if (!message.readFromFile(moved)) {
            qWarning().noquote() << "MessagingProcessor::sendQueuedMail(): unreadable mail " + name;
            move(moved, error.filePath(name));
            continue;
        }
        // The composed id stays the prefix, so the row is still found by it; the suffix makes
        // it unique in the monitor table, and the answer names exactly this file.
        const QString id = (message.id().isEmpty() ? fallbackMailId() : message.id()) + QLatin1Char('.')
            + QUuid::createUuid().toString(QUuid::Id128);
        message.setId(id);
        PROCESSOR_DEBUG().noquote() << "MessagingProcessor::sendQueuedMail(): send " + id + " to " + message.to()
                                           + ", account=" + message.account();
        // The row comes first: a plug-in may answer within the hand-over, and the answer
        // updates the row.
        saveMessage(message);
        m_flight = {id, moved, message};
        m_answerTimer->start();
        QString reason;
        if (!handToSender(message, &reason)) {
            // Refused at once: no answer will come, so this is the answer.
            messageChange(id, QStringLiteral("error"), reason);
            m_handOverAgain = true;
        } else {
            stopPoint("mail-handed");
        }
        return true;
    }
}

bool MessagingProcessor::handToSender(const Message &message, QString *reason)
{
    if (!m_messagingSender) {
        *reason = QStringLiteral("no messaging sender");
        return false;
    }
    if (m_messagingSender->sendMessage(message))
        return true;
    const QString plugin = m_messagingSender->pluginNameForAccount(message.account());
    if (plugin.isEmpty())
        *reason = QStringLiteral("the account ") + message.account() + QStringLiteral(" names no messaging plug-in");
    else if (!m_messagingSender->messagingPlugins() || !m_messagingSender->messagingPlugins()->findByName(plugin))
        *reason = QStringLiteral("no messaging plug-in ") + plugin;
    else
        *reason = QStringLiteral("the messaging plug-in ") + plugin + QStringLiteral(" declined the mail");
    return false;
}

void MessagingProcessor::answerTimedOut()
{
    if (m_flight.id.isEmpty())
        return;
    qWarning().noquote() << "MessagingProcessor::sendQueuedMail(): no answer for " + m_flight.id;
    messageChange(m_flight.id, QStringLiteral("error"), QStringLiteral("no answer from the messaging plug-in"));
    sendQueuedMail();
}

void MessagingProcessor::messageSent(const QString &messageId)
{
    messageChange(messageId, QStringLiteral("sent"), QString());
    sendQueuedMail();
}

void MessagingProcessor::messageError(const QString &messageId, const QString &error)
{
    messageChange(messageId, QStringLiteral("error"), error);
    sendQueuedMail();
}

void MessagingProcessor::messageChange(const QString &messageId, const QString &status, const QString &error)
{
    PROCESSOR_DEBUG().noquote() << "MessagingProcessor::messageChange: " + messageId + " " + status + " " + error;
    if (messageId.isEmpty())
        return;
    // Only the mail with the sender is filed; a direct message, or a mail already given up,
    // has nothing here to file, and its answer must not end the wait for the one in flight.
    if (messageId != m_flight.id) {
        PROCESSOR_DEBUG().noquote() << "MessagingProcessor::messageChange: " + messageId + " is no mail that awaits its answer";
        return;
    }
    const Flight flight = m_flight;
    m_flight = Flight();
    m_answerTimer->stop();
    const bool failed = status == QLatin1String("error");

    const auto statusDocument = [&status, &error, failed](const QVariantMap &request) {
        CPluginResult result;
        result.addResult(QStringLiteral("command"), QStringLiteral("emailStatus"));
        for (const QString &key : {QStringLiteral("msgid"), QStringLiteral("senderUserId")}) {
            if (request.contains(key))
                result.addResult(key, request.value(key));
        }
        result.addResult(QStringLiteral("status"), status);
        if (failed)
            result.setError(error);
        return result;
    };
    const QVariant userData = flight.message.userData();
    if (userData.userType() == QMetaType::QVariantMap) {
        storeEmailStatus(statusDocument(userData.toMap()), true);
    } else if (userData.userType() == QMetaType::QVariantList) {
        QStringList users;
        for (const QVariant &item : userData.toList()) {
            const QVariantMap request = item.toMap();
            storeEmailStatus(statusDocument(request), false);
            users << request.value(QStringLiteral("senderUserId")).toString();
        }
        for (const QString &user : qAsConst(users))
            emit outboxChanged(user);
    }

    // The file lies in the mail folder's "temp".
    const QFileInfo file(flight.path);
    const QDir mail(QFileInfo(file.path()).path());
    move(flight.path, mail.filePath((failed ? QStringLiteral("error/") : QStringLiteral("backup/")) + file.fileName()));
    stopPoint("mail-filed");

    if (!m_monitorRows)
        return;
    const QVariantMap values{{QStringLiteral("id"), messageId},
                             {QStringLiteral("error"), failed ? 1 : 0},
                             {QStringLiteral("error_string"), failed ? error : QString()}};
    writeMonitorRow(PendingRow{false, fitMonitorRow(values), "messageChange", messageId});
}

void MessagingProcessor::sendMessage(const Message &message)
{
    PROCESSOR_DEBUG().noquote() << "MessagingProcessor::sendMessage: qsTo=" + message.to();
    if (message.to().isEmpty())
        return;
    Message copy = message;
    if (copy.subject().isEmpty())
        copy.setSubject(translate(QString(), messagesContext, "QUV_NOTIFICATION"));
    if (m_messagingSender)
        m_messagingSender->sendMessage(copy);
}

// ---- the outbox run ----

void MessagingProcessor::processOutbox(const QString &userId)
{
    PROCESSOR_DEBUG().noquote() << "MessagingProcessor::processOutbox(): begin; " + userId;
    const QString userPath = rootPath() + QStringLiteral("/outbox/") + userId;
    if (userId.isEmpty() || !QFileInfo::exists(userPath))
        return;
    // The id names the folder the run drains: it must not lead into another one.
    if (!isSafeUserId(userId)) {
        qWarning().noquote() << "MessagingProcessor::processOutbox(): refused the user id " + userId;
        return;
    }
    const QDir user(userPath);
    const QDir error = subdir(user, QStringLiteral("error"));
    const QDir backup = subdir(user, QStringLiteral("backup"));
    const QDir temp = subdir(user, QStringLiteral("temp"));
    const QFileInfoList entries = newestFirst(user);
    PROCESSOR_DEBUG() << "MessagingProcessor::processOutbox(): count" << entries.size();
    for (const QFileInfo &entry : qAsConst(entries)) {
        const QString name = entry.fileName();
        const QString moved = move(entry.filePath(), temp.filePath(name));
        if (moved.isEmpty())
            continue;
        int status = -1;
        QString target;
        QString tag;
        QByteArray bytes;
        bool read = false;
        if (name.startsWith(QLatin1String("cmd_"), Qt::CaseInsensitive)) {
            CPluginCommand command;
            read = command.readFromFile(moved);
            target = command.parameter(QStringLiteral("receiverUserId")).toString();
            tag = command.parameter(QStringLiteral("uid")).toString();
            bytes = command.serialize();
        } else {
            CPluginResult result;
            read = result.readFromFile(moved);
            target = result.value(QStringLiteral("senderUserId")).toString();
            tag = result.value(QStringLiteral("msgid")).toString();
            bytes = result.serialize();
        }
        if (!read) {
            qWarning().noquote() << "MessagingProcessor::processOutbox(): read failed " + name;
            move(moved, error.filePath(name));
            continue;
        }
        if (!isSafeId(target, QString())) {
            qWarning().noquote() << "MessagingProcessor::processOutbox(): refused the receiver of " + name;
            move(moved, error.filePath(name));
            continue;
        }
        emit sendResponse(target, bytes, status);
        PROCESSOR_DEBUG().noquote() << "MessagingProcessor::processOutbox(): status " + QString::number(status) + " " + tag;
        if (status == 0) {
            move(moved, backup.filePath(name));
        } else if (status == 1) {
            move(moved, entry.filePath());
            break;
        } else if (status == 2 || status == -1) {
            move(moved, error.filePath(name));
        }
    }
    PROCESSOR_DEBUG("MessagingProcessor::processOutbox(): end");
}

// ---- set-up and direct mail ----

void MessagingProcessor::setDatabase(const QSqlDatabase &db, const QPointer<DatabaseDriver> &driver)
{
    m_database = db;
    m_databaseDriver = driver;
    m_monitorRows = m_monitorRows || db.isOpen();
    // A connection given again after the server came back takes what waited for it.
    if (m_database.isOpen()) {
        m_connectionLost = false;
        flushMonitorRows();
    }
    if (!m_databaseDriver)
        return;
    m_session->dbAdopt(db, m_databaseDriver.data());
    // The notification actions are stored on the shards; without their connections the session
    // refuses every one.
    m_session->initShardConnections();
}

void MessagingProcessor::setMessagingSender(MessagingSender *sender)
{
    PROCESSOR_DEBUG() << "MessagingProcessor::setMessagingSender: " << sender;
    if (m_messagingSender)
        disconnect(m_messagingSender, nullptr, this, nullptr);
    m_messagingSender = sender;
    if (!sender)
        return;
    connect(sender, &MessagingSender::sent, this, &MessagingProcessor::messageSent);
    connect(sender, &MessagingSender::error, this, &MessagingProcessor::messageError);
}

void MessagingProcessor::sendMail(const QString &senderEmail, const QStringList &receivers, const QString &subject,
                                  const QString &text, const QString &internalConnectionId)
{
    Q_UNUSED(senderEmail)
    Q_UNUSED(text)
    Q_UNUSED(internalConnectionId)
    PROCESSOR_DEBUG("MessagingProcessor::sendMail(): begin");
    const QString title = subject.isEmpty() ? translate(QString(), messagesContext, "QUV_NOTIFICATION") : subject;
    qWarning().noquote() << "MessagingProcessor::sendMail(): a mail to " + receivers.join(QLatin1Char(','))
                                + " names no messaging account; nothing is sent (subject " + QString::number(title.size())
                                + " characters)";
    PROCESSOR_DEBUG("MessagingProcessor::sendMail(): end");
}

bool MessagingProcessor::sendMailBlocking(const Message &message, QString *reason)
{
    PROCESSOR_DEBUG().noquote() << "MessagingProcessor::sendMailBlocking: id " + message.id() + ", account " + message.account();
    QString why;
    bool sent = false;
    if (!m_messagingSender) {
        why = QStringLiteral("no messaging sender");
    } else {
        const QVariant answer = m_messagingSender->sendMessageBlocking(message.account(), message.toMap());
        sent = answer.type() == QVariant::Bool && answer.toBool();
        if (!sent)
            why = answer.isValid() ? answer.toString() : QStringLiteral("the account has no messaging plug-in");
    }
    if (!sent)
        qWarning().noquote() << "MessagingProcessor::sendMailBlocking: " + message.id() + " not sent: " + why;
    if (reason)
        *reason = why;
    return sent;
}

void MessagingProcessor::sendMail(const Message &message)
{
    PROCESSOR_DEBUG().noquote() << "MessagingProcessor::sendMail: id " + message.id();
    saveMessage(message);
}

void MessagingProcessor::sendMessage(const QStringList &accounts, const QVariantMap &receivers, const QString &subject,
                                     const QString &body)
{
    PROCESSOR_DEBUG().noquote() << "MessagingProcessor::sendMessage: begin; accounts=" + accounts.join(QLatin1Char(','));
    const QString title = subject.isEmpty() ? translate(QString(), messagesContext, "QUV_NOTIFICATION") : subject;
    for (const QString &account : accounts) {
        if (!m_messagingSender)
            break;
        const QString to = receivers.value(m_messagingSender->pluginNameForAccount(account)).toString();
        PROCESSOR_DEBUG().noquote() << "MessagingProcessor::sendMessage: qsTo=" + to;
        if (to.isEmpty())
            continue;
        m_messagingSender->sendMessage(account, QString(),
                                       {{QStringLiteral("to"), to}, {QStringLiteral("subject"), title},
                                        {QStringLiteral("body"), body}});
    }
    PROCESSOR_DEBUG("MessagingProcessor::sendMessage: end");
}

// ---- the inbox run and the composers ----

namespace {

const char *const SenderDisplayName = "Quv Zarn";

struct Category
{
    const char *parameter;
    const char *logName;
    const char *subject;
    const char *countLine;
};

const Category categories[] = {
    //: Warnings - Quv Zarn
    {"warnings", "warning", QT_TRANSLATE_NOOP("MessagingProcessor", "Opozorila - Quv Zarn"),
     //: Number of warnings: %1
     QT_TRANSLATE_NOOP("MessagingProcessor", "Število opozoril: %1")},
    //: Alerts - Quv Zarn
    {"alerts", "alert", QT_TRANSLATE_NOOP("MessagingProcessor", "Alarmi - Quv Zarn"),
     //: Number of alerts: %1
     QT_TRANSLATE_NOOP("MessagingProcessor", "Število alarmov: %1")},
    //: Notifications - Quv Zarn
    {"notify", "notify", QT_TRANSLATE_NOOP("MessagingProcessor", "Obvestila - Quv Zarn"),
     //: Number of notifications: %1
     QT_TRANSLATE_NOOP("MessagingProcessor", "Število obvestil: %1")},
};

// The text details of one composition. Most blocks share their sender, account, subject and
// body with other blocks, and the JSON of a detail depends on its field, caption and text
// alone: it is built once per distinct text of a field, each action still gets details of its
// own. The captions are the same for the whole composition and are translated once.
class TextDetails
{
public:
    enum Field { From, To, Subject, Body, Account, FieldCount };

    TextDetails()
    {
        m_fields[From] = {QStringLiteral("from"), MessagingProcessor::tr("FROM", "From"), {}};
        m_fields[To] = {QStringLiteral("to"), MessagingProcessor::tr("TO", "To"), {}};
        m_fields[Subject] = {QStringLiteral("subject"), MessagingProcessor::tr("SUBJECT", "Subject"), {}};
        m_fields[Body] = {QStringLiteral("body"), MessagingProcessor::tr("BODY", "Body"), {}};
        m_fields[Account] = {QStringLiteral("account"), MessagingProcessor::tr("ACCOUNT", "Account"), {}};
    }

    CDocumentActionDetail make(Field field, const QString &value)
    {
        FieldDetails &f = m_fields[field];
        auto known = f.built.constFind(value);
        if (known == f.built.constEnd())
            known = f.built.insert(value, CDocumentActionDetail(std::make_shared<CAuditLogFieldData>(
                                              f.id, f.caption, CAuditLogFieldValue(value))));
        CDocumentActionDetail detail;
        detail.setDetailId(known->detailId());
        detail.setDetailData(known->detailData());
        return detail;
    }

private:
    struct FieldDetails
    {
        QString id;
        QString caption;
        QHash<QString, CDocumentActionDetail> built;
    };
    FieldDetails m_fields[FieldCount];
};

} // namespace

void MessagingProcessor::writeMail(const Message &message, const QDir &mail, const QString &base, const char *function,
                                   std::function<void()> written)
{
    // The base comes from a command: one that is no plain name part (or none at all, which
    // would make a hidden file the chain never lists) is replaced; the mail keeps its id.
    QString name = base;
    if (base.isEmpty() || !isSafeId(base, QString())) {
        qWarning().noquote() << QStringLiteral("MessagingProcessor::%1(): the mail id is no file name, a generated one is used")
                                    .arg(QLatin1String(function));
        name = generatedBase();
    }
    // A name without "/" that no entry has (links included, lstat sees them) stays in the folder.
    // Within a run the mail waits in the staging folder under the name it will have, which
    // stays taken meanwhile.
    const QString published = mail.filePath(mailName(mail, name));
    const QString path = m_staged ? m_staged->part.filePath(QFileInfo(published).fileName()) : published;
    PROCESSOR_DEBUG().noquote() << QStringLiteral("MessagingProcessor::%1(): file name ").arg(QLatin1String(function))
                                       + QDir::toNativeSeparators(published);
    // Serializing and writing touch only the message's own copy and the file: safe on a pool
    // thread.
    const auto write = [message, path](QString *error) {
        if (message.serializeToFile(path, *error))
            return true;
        // A cut document would be sent as if it were whole.
        QFile::remove(path);
        return false;
    };
    const auto done = [this, published, written](bool ok, const QString &reason) {
        if (ok && m_staged) {
            // What follows a written mail (its notification actions) waits for the run's
            // commit: a run dropped at the restart composes its mails again.
            m_staged->published << published;
            if (written)
                m_staged->written.push_back(written);
            return;
        }
        m_mailsInFlight.remove(published);
        if (ok) {
            if (written)
                written();
            return;
        }
        const QString error = reason.isEmpty() ? QStringLiteral("could not write ") + QDir::toNativeSeparators(published) : reason;
        emit serviceMessage(ServiceError::WriteToFileFailed, error);
    };
    m_mailsInFlight.insert(published);
    if (!m_mailWrites) {
        QString error;
        const bool ok = write(&error);
        done(ok, error);
        return;
    }
    m_mailWrites->write(write, done);
}

QString MessagingProcessor::mailName(const QDir &mail, const QString &base)
{
    const QString plain = numberedName(base, 0, QStringLiteral("xml"));
    const QString plainPath = mail.filePath(plain);
    struct stat st;
    if (::lstat(QFile::encodeName(plainPath).constData(), &st) != 0 && !m_mailsInFlight.contains(plainPath)) {
        m_mailNameHints.remove(base);
        return plain;
    }
    // Many mails for one receiver (a backlog, a large notification run) would otherwise test
    // every numbered name from 1 on for each new mail: quadratic in the backlog. The search goes
    // on from the last number given out; a name freed below it is simply not reused.
    if (m_mailNameHints.size() > 10000)
        m_mailNameHints.clear();
    const QString name = freeName(mail, base, QStringLiteral("xml"), qMax(1, m_mailNameHints.value(base)), &m_mailsInFlight);
    m_mailNameHints.insert(base, name.mid(base.size() + 1).section(QLatin1Char('.'), 0, 0).toInt() + 1);
    return name;
}

bool MessagingProcessor::storeNotifyAction(CDocumentAction &action, QHash<QString, QString> &shards, QString *reason)
{
    ShardSessions *sessions = m_session->shardSessions();
    if (!sessions) {
        *reason = QStringLiteral("no shard is configured");
        return false;
    }
    auto known = shards.find(action.docId());
    if (known == shards.end()) {
        QString shard = sessions->getContentIds({action.docId()}).value(action.docId()).toString();
        if (shard.isEmpty())
            shard = sessions->activeShardId();
        known = shards.insert(action.docId(), shard);
    }
    if (known->isEmpty()) {
        *reason = QStringLiteral("no shard is configured");
        return false;
    }
    action.setShardId(*known);
    if (m_session->addAuditAction(action, true, true))
        return true;
    *reason = m_session->lastError();
    return false;
}

void MessagingProcessor::sendNotificationsMail(const MessengerUserInfoList &receivers, const CPluginCommand &command)
{
    PROCESSOR_DEBUG() << "MessagingProcessor::sendNotificationsMail(): begin";
    PROCESSOR_DEBUG() << "MessagingProcessor::sendNotificationsMail(): receivers count" << receivers.size();
    const MessengerUserInfo sender = qvariant_cast<MessengerUserInfo>(command.parameter(QStringLiteral("sender")));
    const QString connectionId = command.parameter(QStringLiteral("internalConnectionId")).toString();
    MailAddress senderAddress;
    if (!sender.email().isEmpty()) {
        senderAddress = MailAddress(sender.userName(), sender.email());
        senderAddress.setName(QLatin1String(SenderDisplayName));
    } else {
        senderAddress = MailAddress::fromString(m_senderEmail);
        if (senderAddress.name().isEmpty())
            senderAddress.setName(QLatin1String(SenderDisplayName));
    }
    PROCESSOR_DEBUG().noquote() << "MessagingProcessor::sendNotificationsMail(): sender=" + sender.userName() + " " + sender.email();
    PROCESSOR_DEBUG().noquote() << "MessagingProcessor::sendNotificationsMail(): senderAddress=" + senderAddress.name() + " "
                                       + senderAddress.address();

    QMap<QString, MessengerUserInfo> index;
    for (const MessengerUserInfo &user : receivers) {
        PROCESSOR_DEBUG().noquote() << "MessagingProcessor::sendNotificationsMail(): next receiver=" + user.userId() + ", email="
                                    << user.messagingAddressMap();
        index.insert(user.userId(), user);
    }

    // The blocks of one mail and their actions, by receiver and account: a joined key would
    // let receiver "a|b" with account "c" and receiver "a" with account "b|c" share their actions.
    struct MailBlocks
    {
        QStringList texts;
        QList<CDocumentAction> actions;
    };
    using Blocks = QMap<QString, QMap<QString, MailBlocks>>;
    Blocks blocks[3];
    TextDetails textDetails;
    //: "Subject: "
    const QString plainLabel = tr("SUBJECT_");
    // The blocks of one command are told at one moment; the local time costs a look at the
    // zone each time it is asked for.
    const QDateTime actionTime = NtpTime::currentLocalTime();
    for (int c = 0; c < 3; ++c) {
        const CNotificationList list = qvariant_cast<CNotificationList>(command.parameter(QLatin1String(categories[c].parameter)));
        PROCESSOR_DEBUG().noquote() << QStringLiteral("MessagingProcessor::sendNotificationsMail(): %1 count ")
                                           .arg(QLatin1String(categories[c].parameter)) + QString::number(list.size());
        for (const CNotification &notification : list) {
            const QStringList accounts = notification.messageAccounts();
            const QString account = accounts.isEmpty() ? QString() : accounts.first();
            PROCESSOR_DEBUG().noquote() << QStringLiteral("MessagingProcessor::sendNotificationsMail(): next %1 account=")
                                               .arg(QLatin1String(categories[c].logName)) + account;
            const QVariantMap docData = notification.docData();
            const QString sourceName = docData.value(QStringLiteral("_SOURCE_NAME")).toString();
            const QString sourceId = docData.value(QStringLiteral("_SOURCE_ID")).toString();
            for (const QString &receiverId : notification.receivers()) {
                const MessengerUserInfo user = index.value(receiverId);
                const QString lang = user.userLang();
                PROCESSOR_DEBUG().noquote() << "MessagingProcessor::sendNotificationsMail(): next receiver=" + receiverId + ", lang=" + lang;
                QString label;
                QString subject = notification.messageSubject();
                QString body = notification.messageBody();
                if (lang.isEmpty()) {
                    label = plainLabel;
                } else {
                    label = translate(lang, messagesContext,
                                      //: "Subject: "
                                      QT_TRANSLATE_NOOP("MessagingProcessor", "Zadeva: "));
                    subject = LocalizedString(subject, notification.messageSubjectTranslations()).tr(lang);
                    body = LocalizedString(body, notification.messageBodyTranslations()).tr(lang);
                }
                MailBlocks &mailBlocks = blocks[c][receiverId][account];
                mailBlocks.texts << QStringLiteral("<p><b>") + label + QStringLiteral("</b>") + subject
                                        + QStringLiteral("</p>\n") + body + QStringLiteral("\n<hr/>\n");

                CDocumentAction action;
                action.setType(66);
                action.setDocId(notification.docId());
                action.setUserId(user.userId());
                action.setUserName(user.userName());
                action.setSourceName(sourceName);
                action.setSourceId(sourceId);
                action.setActionTime(actionTime);
                CDocumentActionDetails details;
                details.reserve(TextDetails::FieldCount);
                details << textDetails.make(TextDetails::From, senderAddress.address())
                        << textDetails.make(TextDetails::To, user.email())
                        << textDetails.make(TextDetails::Subject, subject)
                        << textDetails.make(TextDetails::Body, body)
                        << textDetails.make(TextDetails::Account, account);
                action.setDetails(details);
                mailBlocks.actions << action;
            }
        }
    }

    bool haveBlocks = false;
    for (const Blocks &b : blocks)
        haveBlocks = haveBlocks || !b.isEmpty();
    // An empty command makes no mail folder.
    if (!haveBlocks) {
        PROCESSOR_DEBUG() << "MessagingProcessor::sendNotificationsMail(): end";
        return;
    }
    const QDir mail = messagesDir(QStringLiteral("mail"));
    // Shared with the actions of mails still being written.
    const auto shards = std::make_shared<QHash<QString, QString>>();
    for (int c = 0; c < 3; ++c) {
        for (auto receiver = blocks[c].cbegin(); receiver != blocks[c].cend(); ++receiver) {
            const QString &receiverId = receiver.key();
            const MessengerUserInfo user = index.value(receiverId);
            if (c == 2)
                PROCESSOR_DEBUG().noquote() << "MessagingProcessor::sendNotificationsMail(): next user to send=" + receiverId;
            const QVariantMap addresses = user.messagingAddressMap();
            if (addresses.isEmpty()) {
                qWarning().noquote() << "MessagingProcessor::sendNotificationsMail(): email address not set for user " + receiverId;
                continue;
            }
            const QString subject = translate(user.userLang(), messagesContext, categories[c].subject);
            for (auto account = receiver->cbegin(); account != receiver->cend(); ++account) {
                const QString countLine = translate(user.userLang(), messagesContext, categories[c].countLine)
                                              .arg(account->texts.size());
                const QString body = QStringLiteral("<p>") + countLine + QStringLiteral("</p><hr/>") + account->texts.join(QString());
                const QString plugin = m_messagingSender ? m_messagingSender->pluginNameForAccount(account.key()) : QString();
                Message message;
                message.setId(user.id());
                message.setFrom(senderAddress);
                message.setAccount(account.key());
                message.setTo(addresses.value(plugin).toString(), user.userName());
                message.setSubject(subject);
                message.setBody(body);
                message.setPriority(user.priority());
                message.setUserData(QVariantMap{{QStringLiteral("internalConnectionId"), connectionId}});
                // The actions are handed over once their mail is written; a mail that could not
                // be written takes its actions with it.
                writeMail(message, mail, user.id(), "sendNotificationsMail",
                          [this, mailActions = account->actions, receiverId, shards]() mutable {
                              for (CDocumentAction &action : mailActions) {
                                  QString reason;
                                  if (!storeNotifyAction(action, *shards, &reason))
                                      qWarning().noquote() << "MessagingProcessor::sendNotificationsMail(): notification of document "
                                                                  + action.docId() + " to user " + receiverId + " not recorded: " + reason;
                              }
                          });
            }
        }
    }
    PROCESSOR_DEBUG() << "MessagingProcessor::sendNotificationsMail(): end";
}

void MessagingProcessor::joinAndSendMail(const QList<Message> &messages, const QString &internalConnectionId)
{
    Q_UNUSED(internalConnectionId)
    PROCESSOR_DEBUG() << "MessagingProcessor::joinAndSendMail(): begin; count" << messages.size();
    sendJoinedMail(joinedMail(messages));
}

void MessagingProcessor::sendJoinedMail(const Message &joined)
{
    PROCESSOR_DEBUG().noquote() << "MessagingProcessor::joinAndSendMail(): id " + joined.id() + " " + joined.from() + " " + joined.to();
    writeMail(joined, messagesDir(QStringLiteral("mail")), joined.id(), "joinAndSendMail");
    PROCESSOR_DEBUG() << "MessagingProcessor::joinAndSendMail(): end";
}

Message MessagingProcessor::joinedMail(const QList<Message> &messages)
{
    QString body;
    QVariantList userData;
    QString from;
    QString to;
    int priority = 0;
    for (const Message &message : messages) {
        if (priority == 0 || message.priority() < priority)
            priority = message.priority();
        if (from.isEmpty())
            from = message.from();
        if (to.isEmpty())
            to = message.to();
        //: "Subject: "
        body += QStringLiteral("<p><b>") + tr("SUBJECT_") + QStringLiteral("</b>") + message.subject()
                + QStringLiteral("</p>\n<br/>\n") + message.body() + QStringLiteral("\n<hr/>\n");
        userData << message.userData();
    }
    const QByteArray seed = (QUuid::createUuid().toString() + QDateTime::currentDateTime().toString(Qt::ISODate)).toUtf8();
    const QString id = QString::fromLatin1(QCryptographicHash::hash(seed, QCryptographicHash::Sha1).toHex());
    Message joined;
    joined.setFrom(from, true);
    joined.setTo(to, true);
    //: Quv Zarn notification
    joined.setSubject(tr("NOTIFICATION_QUV_ZARN"));
    joined.setBody(body);
    joined.setId(id);
    joined.setUserData(userData);
    joined.setPriority(priority);
    return joined;
}

Message MessagingProcessor::actionMail(const QString &from, const MessengerUserInfo &receiver, const QString &subject,
                                       const QString &body, const QString &internalConnectionId,
                                       const QVariant &senderUserId, const QVariant &uid) const
{
    Message message(from, receiver.email(), subject, body, QStringList(), QString());
    message.setTo(receiver.email(), receiver.userName());
    message.setId(receiver.id());
    message.setPriority(receiver.priority());
    message.setUserData(QVariantMap{{QStringLiteral("internalConnectionId"), internalConnectionId},
                                    {QStringLiteral("senderUserId"), senderUserId},
                                    {QStringLiteral("uid"), uid},
                                    {QStringLiteral("msgid"), receiver.id()}});
    return message;
}

void MessagingProcessor::sendActionMail(const MessengerUserInfoList &receivers, const CPluginCommand &command)
{
    PROCESSOR_DEBUG() << "MessagingProcessor::sendActionMail(): begin; receivers count" << receivers.size();
    const QString senderEmail = command.parameter(QStringLiteral("senderEmail")).toString();
    const QString connectionId = command.parameter(QStringLiteral("internalConnectionId")).toString();
    if (receivers.isEmpty()) {
        PROCESSOR_DEBUG() << "MessagingProcessor::sendActionMail(): end";
        return;
    }
    const QDir mail = messagesDir(QStringLiteral("mail"));
    for (const MessengerUserInfo &receiver : receivers) {
        PROCESSOR_DEBUG().noquote() << "MessagingProcessor::sendActionMail(): next receiver " + receiver.email() + ", priority "
                                           + QString::number(receiver.priority());
        const QString lang = receiver.userLang();
        const Message message = actionMail(senderEmail, receiver, subject(command, lang), body(command, lang), connectionId,
                                           command.parameter(QStringLiteral("senderUserId")),
                                           command.parameter(QStringLiteral("uid")));
        writeMail(message, mail, receiver.id(), "sendActionMail");
        PROCESSOR_DEBUG().noquote() << "MessagingProcessor::sendActionMail(): next receiver end " + receiver.email();
    }
    PROCESSOR_DEBUG() << "MessagingProcessor::sendActionMail(): end";
}

QMap<QString, QList<Message>> MessagingProcessor::indexedMails(const QVariantMap &mailIndex, const CPluginCommand &command)
{
    const QVariantList messages = command.parameter(QStringLiteral("messages")).toList();
    const QString connectionId = command.parameter(QStringLiteral("internalConnectionId")).toString();
    const QVariant senderUserId = command.parameter(QStringLiteral("senderUserId"));
    const QString senderEmail = command.parameter(QStringLiteral("senderEmail")).toString();
    const QVariant uid = command.parameter(QStringLiteral("uid"));
    QMap<QString, QList<Message>> mails;
    for (auto user = mailIndex.cbegin(); user != mailIndex.cend(); ++user) {
        PROCESSOR_DEBUG().noquote() << "MessagingProcessor::sendActionsMail(): next user id " + user.key();
        QList<Message> &list = mails[user.key()];
        const QVariantMap entries = user.value().toMap();
        for (auto entry = entries.cbegin(); entry != entries.cend(); ++entry) {
            const int k = entry.key().toInt();
            const int r = entry.value().toInt();
            const QVariantMap message = k >= 0 && k < messages.size() ? messages.at(k).toMap() : QVariantMap();
            const MessengerUserInfoList receivers = qvariant_cast<MessengerUserInfoList>(message.value(QStringLiteral("receivers")));
            const MessengerUserInfo receiver = r >= 0 && r < receivers.size() ? receivers.at(r) : MessengerUserInfo();
            const QString lang = receiver.userLang();
            QString subject = message.value(QStringLiteral("emailSubject")).toString();
            QString body = message.value(QStringLiteral("emailMessage")).toString();
            if (!lang.isEmpty()) {
                subject = LocalizedString(subject, message.value(QStringLiteral("emailSubjectTranslations")).toList()).tr(lang);
                body = LocalizedString(body, message.value(QStringLiteral("emailMessageTranslations")).toList()).tr(lang);
            }
            list << actionMail(senderEmail, receiver, subject, body, connectionId, senderUserId, uid);
            PROCESSOR_DEBUG().noquote() << "MessagingProcessor::sendActionsMail(): next mm " + list.last().id();
        }
    }
    return mails;
}

void MessagingProcessor::sendActionsMail(const QVariantMap &mailIndex, const CPluginCommand &command)
{
    PROCESSOR_DEBUG() << "MessagingProcessor::sendActionsMail(): sendMessagesMap" << mailIndex;
    const QString connectionId = command.parameter(QStringLiteral("internalConnectionId")).toString();
    const QMap<QString, QList<Message>> mails = indexedMails(mailIndex, command);
    for (const QList<Message> &list : mails)
        joinAndSendMail(list, connectionId);
}

bool MessagingProcessor::composeInboxCommand(const CPluginCommand &command)
{
    const QString commandName = command.command();
    PROCESSOR_DEBUG().noquote() << "MessagingProcessor::sendInboxMessages(): command " + commandName;
    const QVariant receivers = command.parameter(QStringLiteral("receivers"));
    if (commandName == QLatin1String("sendActionMessage")) {
        sendActionMail(qvariant_cast<MessengerUserInfoList>(receivers), command);
    } else if (commandName == QLatin1String("sendActionMessages")) {
        sendActionsMail(receivers.toMap(), command);
    } else if (commandName == QLatin1String("sendNotificationMessages")) {
        sendNotificationsMail(qvariant_cast<MessengerUserInfoList>(receivers), command);
    } else {
        qWarning().noquote() << "MessagingProcessor::sendInboxMessages(): unknown command " + commandName;
        return false;
    }
    return true;
}

void MessagingProcessor::sendInboxMessages()
{
    PROCESSOR_DEBUG() << "MessagingProcessor::sendInboxMessages(): begin";
    // Without an inbox no command waits; the run makes no folders for nothing.
    if (QFileInfo(rootPath() + QStringLiteral("/inbox")).isDir()) {
        const QDir inbox = messagesDir(QStringLiteral("inbox"));
        const QDir error = subdir(inbox, QStringLiteral("error"));
        const QDir backup = subdir(inbox, QStringLiteral("backup"));
        const QDir temp = subdir(inbox, QStringLiteral("temp"));
        PROCESSOR_DEBUG().noquote() << "MessagingProcessor::sendInboxMessages(): dir " + inbox.absolutePath();
        const QFileInfoList entries = newestFirst(inbox);
        PROCESSOR_DEBUG() << "MessagingProcessor::sendInboxMessages(): count" << entries.size();
        QStringList names;
        names.reserve(entries.size());
        for (const QFileInfo &entry : qAsConst(entries))
            names << entry.fileName();
        CommandFileRun run(
            inbox, names, temp, &MessagingProcessor::runMove,
            [this](const QString &source, const QString &target) { return move(source, target); },
            [](const QString &name) { PROCESSOR_DEBUG().noquote() << "MessagingProcessor::sendInboxMessages(): next " + name; });
        // On a disk the mails go to the pool as they are named, so that their syncs overlap the
        // composition and the shard's commits; a command file leaves "temp" only after its mails
        // are written, and in the listing order.
        OrderedWrites writes;
        m_mailWrites = inMemory(rootPath() + QStringLiteral("/mail")) ? nullptr : &writes;
        const auto stopWrites = qScopeGuard([this] { m_mailWrites = nullptr; });
        const auto moveLater = [&run, &writes](const QString &moved, const QString &target) {
            writes.then([&run, moved, target] { run.moveLater(moved, target); });
        };
        // A command whose mails are composed goes to "backup" with the run's commit; staged
        // otherwise (no staging folder), as soon as its mails are written.
        StagedMails staged;
        const bool staging = !names.isEmpty() && beginStaging(staged, QStringLiteral("inbox"));
        const auto composed = [&](const QString &moved, const QString &name) {
            if (staging)
                staged.commands << name;
            else
                moveLater(moved, backup.filePath(name));
        };
        CommandFileRun::File file;
        while (run.next(&file)) {
            const QString &name = file.name;
            const QString &moved = file.moved;
            if (moved.isEmpty())
                continue;
            const CPluginCommand &command = file.command;
            if (!file.read) {
                qWarning("MessagingProcessor::sendInboxMessages(): read from file failed!!");
                moveLater(moved, error.filePath(name));
                continue;
            }
            if (!composeInboxCommand(command)) {
                moveLater(moved, error.filePath(name));
                continue;
            }
            composed(moved, name);
        }
        writes.finish();
        if (staging)
            finishStagedRun(staged, run, temp, backup, "inbox-composed");
        run.finish();
        if (staging)
            endStaging(staged);
    }
    sendQueuedMail();
    PROCESSOR_DEBUG() << "MessagingProcessor::sendInboxMessages(): end";
}
