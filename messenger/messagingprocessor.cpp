#include "messagingprocessor.h"

#include "appdatadir.h"
#include "cdocumentaction.h"
#include "cnotificationlist.h"
#include "commandfilerun.h"
#include "cplugincommand.h"
#include "cpluginresult.h"
#include "csessionbase.h"
#include "mailcomposition.h"
#include "maildelivery.h"
#include "mailstaging.h"
#include "messagecleanup.h"
#include "messagefiles.h"
#include "messagetimetable.h"
#include "messagingsender.h"
#include "messengeruserinfolist.h"
#include "notificationcomposer.h"
#include "processordebug.h"
#include "shardsessions.h"

#include <QCoreApplication>
#include <QtConcurrent>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QTimer>
#include <QUuid>

#include <memory>
#include <vector>

#include <unistd.h>

using namespace MessageFiles;

namespace {

const char *const messagesContext = "MessagingProcessor";
const int DefaultAnswerTimeoutSeconds = 300;

// The id a mail without one is recorded under: local time and process id.
QString fallbackMailId()
{
    return QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMddhhmmsszzz")) + QLatin1Char('_')
        + QString::number(qlonglong(::getpid()));
}

// A command folder and the folders its run files the commands into: "error" and "backup"
// when done, "temp" while worked on.
struct RunFolders
{
    explicit RunFolders(const QDir &folder)
        : dir(folder)
        , error(MessagingProcessor::subdir(folder, QStringLiteral("error")))
        , backup(MessagingProcessor::subdir(folder, QStringLiteral("backup")))
        , temp(MessagingProcessor::subdir(folder, QStringLiteral("temp")))
    {
    }
    QDir dir;
    QDir error;
    QDir backup;
    QDir temp;
};

// An outbox file as it is pushed: to whom, under which tag, and its bytes.
struct OutboxDocument
{
    bool read = false;
    QString target;
    QString tag;
    QByteArray bytes;
};

// A file named "cmd_..." holds a command for the user, any other the result of a mail.
OutboxDocument readOutboxFile(const QString &name, const QString &path)
{
    OutboxDocument document;
    if (name.startsWith(QLatin1String("cmd_"), Qt::CaseInsensitive)) {
        CPluginCommand command;
        document.read = command.readFromFile(path);
        document.target = command.parameter(QStringLiteral("receiverUserId")).toString();
        document.tag = command.parameter(QStringLiteral("uid")).toString();
        document.bytes = command.serialize();
    } else {
        CPluginResult result;
        document.read = result.readFromFile(path);
        document.target = result.value(QStringLiteral("senderUserId")).toString();
        document.tag = result.value(QStringLiteral("msgid")).toString();
        document.bytes = result.serialize();
    }
    return document;
}

} // namespace

MessagingProcessor::MessagingProcessor(QObject *parent)
    : QObject(parent)
    , m_translations(this)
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
    return MessageFiles::subdir(dir, name, ok);
}

QString MessagingProcessor::uniqueName(const QDir &dir, const QString &base, const QString &suffix)
{
    return freeName(dir, base, suffix, 0);
}

bool MessagingProcessor::quickMove(const QString &source, const QString &target)
{
    return MessageFiles::quickMove(source, target);
}

bool MessagingProcessor::runMove(const QString &source, const QString &target)
{
    return MessageFiles::runMove(source, target);
}

QString MessagingProcessor::move(const QString &source, const QString &target)
{
    return MessageFiles::move(source, target);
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


bool MessagingProcessor::beginStaging(MailStaging &staged, const QString &kind)
{
    bool ok = false;
    const QDir mail = messagesDir(QStringLiteral("mail"), &ok);
    if (!ok)
        return false;
    MailStaging::recover(rootPath(), kind);
    if (!staged.begin(mail, kind))
        return false;
    m_staged = &staged;
    return true;
}

void MessagingProcessor::endStaging(MailStaging &staged)
{
    m_staged = nullptr;
    for (const QString &target : staged.end())
        m_mailNames.release(target);
}

void MessagingProcessor::finishStagedRun(MailStaging &staged, CommandFileRun &run, const QDir &temp, const QDir &backup,
                                         const char *composedPoint)
{
    stopPoint(composedPoint);
    m_staged = nullptr;
    staged.commit();
    for (const QString &target : staged.publish())
        m_mailNames.release(target);
    for (const QString &name : staged.commands())
        run.moveLater(temp.filePath(name), backup.filePath(name));
}


void MessagingProcessor::restoreTempMessages()
{
    PROCESSOR_DEBUG() << "MessagingProcessor::restoreTempMessages: begin";
    // A run stopped before its commit is dropped, so its commands come back from "temp" below;
    // one stopped after it is finished first, so its commands do not.
    for (const QString &kind : {QStringLiteral("inbox"), QStringLiteral("queue")})
        MailStaging::recover(rootPath(), kind);
    // Commands and pushes interrupted by a stop are taken up again just as mails are: a file in
    // "temp" was being worked on and has not reached "backup" or "error".
    for (const QString &folder : {QStringLiteral("mail"), QStringLiteral("inbox"), QStringLiteral("queue")}) {
        const QDir dir(messagesDir().filePath(folder));
        if (QFileInfo(dir.path()).isDir())
            MessageFiles::restoreTempFolder(dir);
    }
    const QDir outbox(messagesDir().filePath(QStringLiteral("outbox")));
    if (QFileInfo(outbox.path()).isDir()) {
        MessageFiles::restoreTempFolder(outbox);
        static const QStringList processing{QStringLiteral("temp"), QStringLiteral("backup"), QStringLiteral("error")};
        const QStringList users = outbox.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name | QDir::IgnoreCase);
        for (const QString &user : users) {
            if (!processing.contains(user))
                MessageFiles::restoreTempFolder(QDir(outbox.filePath(user)));
        }
    }
    PROCESSOR_DEBUG() << "MessagingProcessor::restoreTempMessages: end";
}

// ---- texts ----

void MessagingProcessor::loadTranslations(const QString &lang)
{
    m_translations.load(lang);
}

QString MessagingProcessor::translate(const QString &lang, const char *context, const char *sourceText,
                                      const char *disambiguation)
{
    return m_translations.translate(lang, context, sourceText, disambiguation, -1);
}

QString MessagingProcessor::translate(const QString &lang, const char *context, const char *sourceText,
                                      const char *disambiguation, int n)
{
    return m_translations.translate(lang, context, sourceText, disambiguation, n);
}

QString MessagingProcessor::subject(const CPluginCommand &command, const QString &lang)
{
    const QString text = MailComposition::givenSubject(command, lang);
    if (text.isEmpty())
        return translate(lang, messagesContext,
                         //: Quv Zarn notice
                         QT_TRANSLATE_NOOP("MessagingProcessor", "Obvestilo Quv Zarn"));
    return text;
}

QString MessagingProcessor::body(const CPluginCommand &command, const QString &lang) const
{
    return MailComposition::body(command, lang);
}


// ---- settings ----

void MessagingProcessor::setMessagingFolder(const QString &folder) { m_messagingFolder = folder; }
void MessagingProcessor::setUserRemindersDeleteDays(int days) { m_userRemindersDeleteDays = days; }
void MessagingProcessor::setBackupFilesDeleteDays(int days) { m_backupFilesDeleteDays = days; }
void MessagingProcessor::setSenderEmail(const QString &address) { m_senderEmail = address; }

// ---- clock, timetable and period timer ----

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
// ---- pause ----

void MessagingProcessor::pause()
{
    m_paused = true;
}

void MessagingProcessor::resume()
{
    m_paused = false;
}

// ---- the queued run ----

namespace {

// A queued "sendActionMessage" command's mails, each with its receiver's user id, in the
// receivers' order.
struct PreparedActionMails
{
    QString connectionId;
    std::vector<std::pair<QString, Message>> mails;
};

void addPreparedMails(const PreparedActionMails &prepared, QMap<QString, QList<Message>> &digests,
                      QMap<QString, QString> &connections)
{
    for (const auto &mail : prepared.mails) {
        digests[mail.first] << mail.second;
        connections[mail.first] = prepared.connectionId;
    }
}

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
        const QString subject = MailComposition::givenSubject(command, lang);
        // An empty subject takes the processor's own translation, which may load translators:
        // that command is left to the run's thread.
        if (subject.isEmpty())
            return std::any();
        prepared.mails.emplace_back(receiver.userId(), MailComposition::actionMail(senderEmail, receiver, subject, body(command, lang),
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
            digests[receiver.userId()] << MailComposition::actionMail(senderEmail, receiver, subject(command, lang), body(command, lang),
                                                     connectionId, senderUserId, uid);
            connections[receiver.userId()] = connectionId;
        }
    } else if (commandName == QLatin1String("sendActionMessages")) {
        const QMap<QString, QList<Message>> mails = MailComposition::indexedMails(receivers.toMap(), command);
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
                joined[i] = MailComposition::joinedMail(*lists[i]);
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
    const RunFolders folders(messagesDir(QStringLiteral("queue")));
    PROCESSOR_DEBUG().noquote() << "MessagingProcessor::sendQueuedMessages(): dir " + folders.dir.absolutePath();
    QStringList names = xmlNamesIgnoringCase(folders.dir);
    QMap<QString, QList<Message>> digests;
    QMap<QString, QString> connections;
    CommandFileRun run(folders.dir, names, folders.temp, &MessagingProcessor::runMove,
                       [this](const QString &source, const QString &target) { return move(source, target); },
                       CommandFileRun::Announce(),
                       [this](CommandFileRun::File &file) { file.prepared = queuedActionMails(file.command); });
    // A queued command goes to "backup" with the run's commit, once the digests holding its
    // messages are written; before, a kill lost them (the command in "backup", no digest yet).
    MailStaging staged;
    const bool staging = !names.isEmpty() && beginStaging(staged, QStringLiteral("queue"));
    takeQueuedCommands(run, folders.error, staged, digests, connections);
    // The digests and the sending chain see the folders as the moves leave them.
    run.finish();
    PROCESSOR_DEBUG().noquote() << "MessagingProcessor::sendQueuedMessages(): count " + QString::number(digests.size());
    writeDigests(digests);
    finishQueuedRun(staged, staging, run, folders.temp, folders.backup);
    CommandFileRun::releaseLater(std::move(digests));
    CommandFileRun::releaseLater(std::move(connections));
    CommandFileRun::releaseLater(std::move(names));
    sendQueuedMail();
    setTimetableTimer();
    PROCESSOR_DEBUG() << "MessagingProcessor::sendQueuedMessages(): end";
}

void MessagingProcessor::takeQueuedCommands(CommandFileRun &run, const QDir &error, MailStaging &staged,
                                            QMap<QString, QList<Message>> &digests, QMap<QString, QString> &connections)
{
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
        PROCESSOR_DEBUG().noquote() << "MessagingProcessor::sendQueuedMessages(): next " + command.command();
        if (const auto *prepared = std::any_cast<PreparedActionMails>(&file.prepared)) {
            PROCESSOR_DEBUG() << "MessagingProcessor::sendQueuedMessages(): receivers "
                              << qvariant_cast<MessengerUserInfoList>(command.parameter(QStringLiteral("receivers")));
            addPreparedMails(*prepared, digests, connections);
        } else if (!addQueuedCommand(command, digests, connections)) {
            qWarning("MessagingProcessor::sendQueuedMessages(): command unsupported");
            run.moveLater(moved, error.filePath(name));
            continue;
        }
        staged.addCommand(name);
    }
}

void MessagingProcessor::finishQueuedRun(MailStaging &staged, bool staging, CommandFileRun &run, const QDir &temp,
                                         const QDir &backup)
{
    if (staging) {
        finishStagedRun(staged, run, temp, backup, "queue-composed");
    } else {
        for (const QString &name : staged.commands())
            run.moveLater(temp.filePath(name), backup.filePath(name));
    }
    run.finish();
    if (staging)
        endStaging(staged);
}


// ---- clean-up ----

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
    return MessageCleanUp::deleteOldFiles(dir, days, today, root);
}

void MessagingProcessor::deleteBackupFiles(QDir dir, int days)
{
    MessageCleanUp::deleteOldFiles(dir, days, QDate::currentDate(), MessageCleanUp::rootOf(dir));
}

void MessagingProcessor::deleteBackupFilesS(QDir mail, QDir queue, QDir inbox, QDir outbox, int days)
{
    MessageCleanUp::deleteBackupFilesOn(mail, queue, inbox, outbox, days, QDate::currentDate());
}

void MessagingProcessor::deleteBackupFilesOn(const QDir &mail, const QDir &queue, const QDir &inbox, const QDir &outbox,
                                             int days, const QDate &today)
{
    MessageCleanUp::deleteBackupFilesOn(mail, queue, inbox, outbox, days, today);
}

int MessagingProcessor::moveOldOutboxFiles(const QDir &outbox, int days, const QDate &today)
{
    return MessageCleanUp::moveOldOutboxFiles(outbox, days, today);
}

void MessagingProcessor::moveOutboxFiles(QDir outbox, int days)
{
    MessageCleanUp::moveOldOutboxFiles(outbox, days, QDate::currentDate());
}

// ---- the timetable timer ----

void MessagingProcessor::setTimetableTimer()
{
    PROCESSOR_DEBUG() << "MessagingProcessor::setTimetableTimer(): begin";
    if (m_schedule.timetable().isEmpty() || m_timetableTimer->isActive()) {
        PROCESSOR_DEBUG() << "MessagingProcessor::setTimetableTimer(): timetable is empty or tt timer is running";
        return;
    }
    const QDateTime current = now();
    PROCESSOR_DEBUG().noquote() << "MessagingProcessor::setTimetableTimer(): now " + current.toString(Qt::TextDate);
    const QDateTime runTime = MessageTimetable::nextRun(m_schedule, current);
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
    if (!m_monitor.isWanted())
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
    m_monitor.write(MailMonitor::Row{true, MailMonitor::fitRow(row), "saveMessage", id});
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
        const QString name = m_mailQueue.next(mail);
        if (name.isEmpty())
            return false;
        const QString moved = move(mail.filePath(name), temp.filePath(name));
        m_mailQueue.keepInStep(mail);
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
        if (!MailDelivery::handToSender(m_messagingSender, message, &reason)) {
            // Refused at once: no answer will come, so this is the answer.
            messageChange(id, QStringLiteral("error"), reason);
            m_handOverAgain = true;
        } else {
            stopPoint("mail-handed");
        }
        return true;
    }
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

    const QVariant userData = flight.message.userData();
    if (userData.userType() == QMetaType::QVariantMap) {
        storeEmailStatus(MailDelivery::emailStatus(userData.toMap(), status, error), true);
    } else if (userData.userType() == QMetaType::QVariantList) {
        QStringList users;
        for (const QVariant &item : userData.toList()) {
            const QVariantMap request = item.toMap();
            storeEmailStatus(MailDelivery::emailStatus(request, status, error), false);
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

    if (!m_monitor.isWanted())
        return;
    const QVariantMap values{{QStringLiteral("id"), messageId},
                             {QStringLiteral("error"), failed ? 1 : 0},
                             {QStringLiteral("error_string"), failed ? error : QString()}};
    m_monitor.write(MailMonitor::Row{false, MailMonitor::fitRow(values), "messageChange", messageId});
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
    const RunFolders folders{QDir(userPath)};
    const QFileInfoList entries = newestFirst(folders.dir);
    PROCESSOR_DEBUG() << "MessagingProcessor::processOutbox(): count" << entries.size();
    for (const QFileInfo &entry : qAsConst(entries)) {
        const QString moved = move(entry.filePath(), folders.temp.filePath(entry.fileName()));
        if (moved.isEmpty())
            continue;
        if (!pushOutboxFile(entry.filePath(), moved, folders.error, folders.backup))
            break;
    }
    PROCESSOR_DEBUG("MessagingProcessor::processOutbox(): end");
}

bool MessagingProcessor::pushOutboxFile(const QString &path, const QString &moved, const QDir &error, const QDir &backup)
{
    const QString name = QFileInfo(path).fileName();
    const OutboxDocument document = readOutboxFile(name, moved);
    if (!document.read) {
        qWarning().noquote() << "MessagingProcessor::processOutbox(): read failed " + name;
        move(moved, error.filePath(name));
        return true;
    }
    if (!isSafeId(document.target, QString())) {
        qWarning().noquote() << "MessagingProcessor::processOutbox(): refused the receiver of " + name;
        move(moved, error.filePath(name));
        return true;
    }
    int status = -1;
    emit sendResponse(document.target, document.bytes, status);
    PROCESSOR_DEBUG().noquote() << "MessagingProcessor::processOutbox(): status " + QString::number(status) + " " + document.tag;
    if (status == 0) {
        move(moved, backup.filePath(name));
    } else if (status == 1) {
        move(moved, path);
        return false;
    } else if (status == 2 || status == -1) {
        move(moved, error.filePath(name));
    }
    return true;
}


// ---- set-up and direct mail ----

void MessagingProcessor::setDatabase(const QSqlDatabase &db, const QPointer<DatabaseDriver> &driver)
{
    // A connection given again after the server came back takes what waited for it.
    m_monitor.setDatabase(db, driver);
    if (!driver)
        return;
    m_session->dbAdopt(db, driver.data());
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

// ---- the composers and the inbox run ----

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
    const QString published = m_mailNames.take(mail, name);
    const QString path = m_staged ? m_staged->stagedPath(published) : published;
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
            m_staged->addMail(published, written);
            return;
        }
        m_mailNames.release(published);
        if (ok) {
            if (written)
                written();
            return;
        }
        const QString error = reason.isEmpty() ? QStringLiteral("could not write ") + QDir::toNativeSeparators(published) : reason;
        emit serviceMessage(ServiceError::WriteToFileFailed, error);
    };
    if (!m_mailWrites) {
        QString error;
        const bool ok = write(&error);
        done(ok, error);
        return;
    }
    m_mailWrites->write(write, done);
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
    NotificationComposer composer(
        command, receivers, m_senderEmail,
        [this](const QString &lang, const char *sourceText) { return translate(lang, messagesContext, sourceText); },
        [this](const QString &account) {
            return m_messagingSender ? m_messagingSender->pluginNameForAccount(account) : QString();
        });
    // An empty command makes no mail folder.
    if (!composer.collect()) {
        PROCESSOR_DEBUG() << "MessagingProcessor::sendNotificationsMail(): end";
        return;
    }
    const QDir mail = messagesDir(QStringLiteral("mail"));
    // Shared with the actions of mails still being written.
    const auto shards = std::make_shared<QHash<QString, QString>>();
    composer.compose([&](const Message &message, const QString &receiverId, const QList<CDocumentAction> &actions) {
        // The actions are handed over once their mail is written; a mail that could not be
        // written takes its actions with it.
        writeMail(message, mail, message.id(), "sendNotificationsMail",
                  [this, mailActions = actions, receiverId, shards]() mutable {
                      for (CDocumentAction &action : mailActions) {
                          QString reason;
                          if (!storeNotifyAction(action, *shards, &reason))
                              qWarning().noquote() << "MessagingProcessor::sendNotificationsMail(): notification of document "
                                                          + action.docId() + " to user " + receiverId + " not recorded: " + reason;
                      }
                  });
    });
    PROCESSOR_DEBUG() << "MessagingProcessor::sendNotificationsMail(): end";
}

void MessagingProcessor::joinAndSendMail(const QList<Message> &messages, const QString &internalConnectionId)
{
    Q_UNUSED(internalConnectionId)
    PROCESSOR_DEBUG() << "MessagingProcessor::joinAndSendMail(): begin; count" << messages.size();
    sendJoinedMail(MailComposition::joinedMail(messages));
}

void MessagingProcessor::sendJoinedMail(const Message &joined)
{
    PROCESSOR_DEBUG().noquote() << "MessagingProcessor::joinAndSendMail(): id " + joined.id() + " " + joined.from() + " " + joined.to();
    writeMail(joined, messagesDir(QStringLiteral("mail")), joined.id(), "joinAndSendMail");
    PROCESSOR_DEBUG() << "MessagingProcessor::joinAndSendMail(): end";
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
        const Message message = MailComposition::actionMail(senderEmail, receiver, subject(command, lang), body(command, lang), connectionId,
                                           command.parameter(QStringLiteral("senderUserId")),
                                           command.parameter(QStringLiteral("uid")));
        writeMail(message, mail, receiver.id(), "sendActionMail");
        PROCESSOR_DEBUG().noquote() << "MessagingProcessor::sendActionMail(): next receiver end " + receiver.email();
    }
    PROCESSOR_DEBUG() << "MessagingProcessor::sendActionMail(): end";
}

void MessagingProcessor::sendActionsMail(const QVariantMap &mailIndex, const CPluginCommand &command)
{
    PROCESSOR_DEBUG() << "MessagingProcessor::sendActionsMail(): sendMessagesMap" << mailIndex;
    const QString connectionId = command.parameter(QStringLiteral("internalConnectionId")).toString();
    const QMap<QString, QList<Message>> mails = MailComposition::indexedMails(mailIndex, command);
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
    if (QFileInfo(rootPath() + QStringLiteral("/inbox")).isDir())
        runInbox();
    sendQueuedMail();
    PROCESSOR_DEBUG() << "MessagingProcessor::sendInboxMessages(): end";
}

void MessagingProcessor::runInbox()
{
    const RunFolders folders(messagesDir(QStringLiteral("inbox")));
    PROCESSOR_DEBUG().noquote() << "MessagingProcessor::sendInboxMessages(): dir " + folders.dir.absolutePath();
    const QFileInfoList entries = newestFirst(folders.dir);
    PROCESSOR_DEBUG() << "MessagingProcessor::sendInboxMessages(): count" << entries.size();
    QStringList names;
    names.reserve(entries.size());
    for (const QFileInfo &entry : qAsConst(entries))
        names << entry.fileName();
    CommandFileRun run(
        folders.dir, names, folders.temp, &MessagingProcessor::runMove,
        [this](const QString &source, const QString &target) { return move(source, target); },
        [](const QString &name) { PROCESSOR_DEBUG().noquote() << "MessagingProcessor::sendInboxMessages(): next " + name; });
    // On a disk the mails go to the pool as they are named, so that their syncs overlap the
    // composition and the shard's commits; a command file leaves "temp" only after its mails
    // are written, and in the listing order.
    OrderedWrites writes;
    m_mailWrites = inMemory(rootPath() + QStringLiteral("/mail")) ? nullptr : &writes;
    const auto stopWrites = qScopeGuard([this] { m_mailWrites = nullptr; });
    MailStaging staged;
    const bool staging = !names.isEmpty() && beginStaging(staged, QStringLiteral("inbox"));
    composeInboxFiles(run, writes, staging ? &staged : nullptr, folders.error, folders.backup);
    writes.finish();
    if (staging)
        finishStagedRun(staged, run, folders.temp, folders.backup, "inbox-composed");
    run.finish();
    if (staging)
        endStaging(staged);
}

void MessagingProcessor::composeInboxFiles(CommandFileRun &run, OrderedWrites &writes, MailStaging *staged,
                                           const QDir &error, const QDir &backup)
{
    const auto moveLater = [&run, &writes](const QString &moved, const QString &target) {
        writes.then([&run, moved, target] { run.moveLater(moved, target); });
    };
    CommandFileRun::File file;
    while (run.next(&file)) {
        const QString &name = file.name;
        const QString &moved = file.moved;
        if (moved.isEmpty())
            continue;
        if (!file.read) {
            qWarning("MessagingProcessor::sendInboxMessages(): read from file failed!!");
            moveLater(moved, error.filePath(name));
            continue;
        }
        if (!composeInboxCommand(file.command)) {
            moveLater(moved, error.filePath(name));
            continue;
        }
        // A command whose mails are composed goes to "backup" with the run's commit; without a
        // staging folder, as soon as its mails are written.
        if (staged)
            staged->addCommand(name);
        else
            moveLater(moved, backup.filePath(name));
    }
}
