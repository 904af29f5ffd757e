#include "messagingprocessor.h"

#include "appdatadir.h"
#include "cnotificationlist.h"
#include "cplugincommand.h"
#include "databaseentry.h"
#include "messagingsender.h"
#include "cpluginresult.h"
#include "csessionbase.h"
#include "localizedstring.h"
#include "messengeruserinfolist.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTimer>
#include <QTranslator>
#include <QUuid>
#include <QtDebug>

#include <sys/stat.h>
#include <unistd.h>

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

// The first name from `number` on that no entry of `dir` has; hidden entries and dangling links
// count as taken too (lstat sees them all).
QString freeName(const QDir &dir, const QString &base, const QString &suffix, int number)
{
    while (true) {
        const QString name = numberedName(base, number, suffix);
        struct stat st;
        if (::lstat(QFile::encodeName(dir.filePath(name)).constData(), &st) != 0)
            return name;
        ++number;
    }
}

const char *const messagesContext = "MessagingProcessor";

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
    connect(m_timetableTimer, &QTimer::timeout, this, &MessagingProcessor::sendQueuedMessages);

    // Commands left in the inbox by the previous run are taken up as soon as the loop runs.
    QTimer::singleShot(0, this, &MessagingProcessor::sendInboxMessages);

    m_cleanUpTimer = new QTimer(this);
    m_cleanUpTimer->setSingleShot(true);
    connect(m_cleanUpTimer, &QTimer::timeout, this, &MessagingProcessor::deleteBackupFiles);

    QTimer::singleShot(0, this, &MessagingProcessor::deleteBackupFiles);

    connect(this, &MessagingProcessor::outboxChanged, this, &MessagingProcessor::processOutbox);
}

MessagingProcessor::~MessagingProcessor()
{
    qDebug() << "MessagingProcessor::~MessagingProcessor()";
}

// ---- folders ----

QDir MessagingProcessor::messagesDir(const QString &subPath, bool *ok)
{
    // A fresh service account has no data folder yet, so the default root is made with its
    // parents as well.
    QDir dir(m_messagingFolder.isEmpty() ? QDir(appDataDir()).filePath(QStringLiteral("Automation/Messages"))
                                         : m_messagingFolder);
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

QString MessagingProcessor::move(const QString &source, const QString &target)
{
    qDebug().noquote() << "MessagingProcessor::move(): " + QDir::toNativeSeparators(source) + "-->" +
                              QDir::toNativeSeparators(target);
    QString result = target;
    if (QFileInfo::exists(target)) {
        // Compared with itself the file would be found equal and removed: the work it holds lost.
        if (sameFile(source, target)) {
            qWarning().noquote() << "MessagingProcessor::move(): source and target are the same file" << target;
            return QString();
        }
        const int equal = fileEqual(source, target);
        qDebug().noquote() << "MessagingProcessor::move(): iEqual" << equal;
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
    if (!QFile::rename(source, target)) {
        qWarning().noquote() << "MessagingProcessor::move(): rename failed!!! " + target;
        result.clear();
    }
    qDebug().noquote() << "MessagingProcessor::move(): result " + result;
    return result;
}

bool MessagingProcessor::isSafeId(const QString &id, const QString &path)
{
    if (id == QLatin1String(".") || id == QLatin1String(".."))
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

template <typename Document>
bool MessagingProcessor::writeDocument(const Document &document, const char *function, const QString &folder,
                                       const QString &folderId, const QString &prefix, const QString &nameId,
                                       bool *idRefused)
{
    if (idRefused)
        *idRefused = false;
    const auto refused = [function, idRefused](const char *what) {
        qWarning().noquote() << QStringLiteral("MessagingProcessor::%1(): refused %2")
                                    .arg(QLatin1String(function), QLatin1String(what));
        if (idRefused)
            *idRefused = true;
        return false;
    };
    // The texts are checked before any folder is made; the path, once it is known, is checked
    // with links resolved (a user folder may be a link).
    if (!isSafeId(folderId, QString()))
        return refused("user id");
    if (!isSafeId(nameId, QString()))
        return refused("file id");
    const QString sub = folderId.isEmpty() ? folder : folder + QLatin1Char('/') + folderId;
    bool ok = false;
    const QDir dir = messagesDir(sub, &ok);
    if (!ok)
        return false;
    const QString base = prefix + (nameId.isEmpty() ? generatedBase() : nameId);
    const QString path = dir.filePath(uniqueName(dir, base, QStringLiteral("xml")));
    if (!isSafeId(nameId, path))
        return refused("path");
    qDebug().noquote() << QStringLiteral("MessagingProcessor::%1(): store to file ").arg(QLatin1String(function)) +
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
    }
    return written;
}

bool MessagingProcessor::queueMessageCommand(const CPluginCommand &command)
{
    return writeDocument(command, "queueMessageCommand", QStringLiteral("queue"), QString(), QString(),
                         command.parameter(QStringLiteral("uid")).toString());
}

bool MessagingProcessor::saveMessageCommand(const CPluginCommand &command)
{
    return writeDocument(command, "saveMessageCommand", QStringLiteral("inbox"), QString(), QString(),
                         command.parameter(QStringLiteral("uid")).toString());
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
    for (const QString &name : names)
        move(temp.filePath(name), dir.filePath(name));
}

void MessagingProcessor::restoreTempMessages()
{
    qDebug() << "MessagingProcessor::restoreTempMessages: begin";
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
    qDebug() << "MessagingProcessor::restoreTempMessages: end";
}

// ---- texts ----

void MessagingProcessor::loadTranslations(const QString &lang)
{
    if (m_translators.size() >= maxTranslators && !m_translators.contains(lang)) {
        if (!m_translatorLimitReported)
            qWarning() << "MessagingProcessor::loadTranslations(): no more than" << maxTranslators
                       << "languages are kept; further languages use the service language";
        m_translatorLimitReported = true;
        return;
    }
    QTranslator *translator = nullptr;
    if (!isLanguageCode(lang)) {
        qWarning() << "MessagingProcessor::loadTranslations(): language is no language code, no translation file used";
    } else {
        const QString dir = QCoreApplication::applicationDirPath() + QStringLiteral("/../translations");
        const QString fileName = QStringLiteral("quv4_") + lang;
        translator = new QTranslator(this);
        if (!translator->load(fileName, dir))
            qWarning().noquote() << "MessagingProcessor::loadTranslations(): " + fileName + " could not be loaded";
    }
    // Recorded even when empty, so that a missing file is looked for once per language.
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
    if (!m_translators.contains(lang))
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

QString MessagingProcessor::subject(const CPluginCommand &command, const QString &lang)
{
    const QString text = textParameter(command, QStringLiteral("emailSubject"),
                                       QStringLiteral("emailSubjectTranslations"), lang);
    if (text.isEmpty())
        return translate(lang, messagesContext, QT_TRANSLATE_NOOP("MessagingProcessor", "Obvestilo Quv Zarn"));
    return text;
}

QString MessagingProcessor::body(const CPluginCommand &command, const QString &lang)
{
    return textParameter(command, QStringLiteral("emailMessage"), QStringLiteral("emailMessageTranslations"), lang);
}

// ---- settings ----

void MessagingProcessor::setMessagingFolder(const QString &folder) { m_messagingFolder = folder; }
void MessagingProcessor::setUserRemindersDeleteDays(int days) { m_userRemindersDeleteDays = days; }
void MessagingProcessor::setBackupFilesDeleteDays(int days) { m_backupFilesDeleteDays = days; }
void MessagingProcessor::setSenderEmail(const QString &address) { m_senderEmail = address; }

// ---- runs and set-up built by the following messenger work; each only says it was called ----

void MessagingProcessor::processOutbox(const QString &userId)
{
    qDebug() << "MessagingProcessor::processOutbox(): begin" << userId;
}

void MessagingProcessor::setSchedule(const Schedule &)
{
    qDebug() << "MessagingProcessor::setSchedule(): begin";
}

void MessagingProcessor::runPeriodTimer(int msecs)
{
    qDebug().noquote() << "MessagingProcessor::runPeriodTimer(): msec " + QString::number(msecs) + ", "
                              + QTime(0, 0).addMSecs(qMax(0, msecs)).toString(QStringLiteral("hh:mm:ss"));
    if (msecs > 0)
        m_periodTimer->start(msecs);
    else
        m_periodTimer->stop();
}

void MessagingProcessor::startPeriodTimer()
{
    qDebug("MessagingProcessor::startPeriodTimer: begin");
    m_periodTimer->stop();
    qDebug("MessagingProcessor::startPeriodTimer: end");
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

void MessagingProcessor::sendQueuedMessages()
{
    qDebug() << "MessagingProcessor::sendQueuedMessages(): begin";
}

void MessagingProcessor::sendInboxMessages()
{
    qDebug() << "MessagingProcessor::sendInboxMessages(): begin";
}

void MessagingProcessor::sendQueuedMail()
{
    qDebug() << "MessagingProcessor::sendQueuedMail(): begin";
}

void MessagingProcessor::deleteBackupFiles()
{
    qDebug() << "MessagingProcessor::deleteBackupFiles(): begin";
}

void MessagingProcessor::deleteBackupFilesS(QDir, QDir, QDir, QDir, int)
{
    qDebug() << "MessagingProcessor::deleteBackupFilesS(): begin";
}

void MessagingProcessor::moveOutboxFiles(QDir, int)
{
    qDebug() << "MessagingProcessor::moveOutboxFiles(): begin";
}

void MessagingProcessor::setTimetableTimer()
{
    qDebug() << "MessagingProcessor::setTimetableTimer(): begin";
}

void MessagingProcessor::messageSent(const QString &)
{
    qDebug() << "MessagingProcessor::messageSent(): begin";
}

void MessagingProcessor::messageError(const QString &, const QString &)
{
    qDebug() << "MessagingProcessor::messageError(): begin";
}

void MessagingProcessor::messageChange(const QString &, const QString &, const QString &)
{
    qDebug() << "MessagingProcessor::messageChange(): begin";
}

void MessagingProcessor::saveMessage(const Message &message)
{
    if (!m_database.isOpen())
        return;
    const QString id = message.id().isEmpty()
        ? QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMddhhmmsszzz")) + QLatin1Char('_')
            + QString::number(qlonglong(::getpid()))
        : message.id();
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
    const QString table = QStringLiteral("quv_messenger_mail_monitor");
    if (DatabaseEntry::addEntry(m_database, table, row))
        return;
    const QString error = DatabaseEntry::lastError();
    // Only a lost connection is worth one more try; any other failure would fail again.
    if (!m_databaseDriver || m_databaseDriver->errorVerdict(error) != 1) {
        qWarning().noquote() << "MessagingProcessor::saveMessage: no monitor row for " + id + ": " + error;
        return;
    }
    qWarning().noquote() << "MessagingProcessor::saveMessage: connection lost, reopening it for " + id;
    m_database.close();
    if (m_database.open())
        DatabaseEntry::addEntry(m_database, table, row);
}

// ---- set-up and direct mail ----

void MessagingProcessor::setDatabase(const QSqlDatabase &db, const QPointer<DatabaseDriver> &driver)
{
    m_database = db;
    m_databaseDriver = driver;
    if (m_databaseDriver)
        m_session->dbAdopt(db, m_databaseDriver.data());
}

void MessagingProcessor::setMessagingSender(MessagingSender *sender)
{
    qDebug() << "MessagingProcessor::setMessagingSender: " << sender;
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
    qDebug("MessagingProcessor::sendMail(): begin");
    const QString title = subject.isEmpty() ? translate(QString(), messagesContext, "QUV_NOTIFICATION") : subject;
    qWarning().noquote() << "MessagingProcessor::sendMail(): a mail to " + receivers.join(QLatin1Char(','))
                                + " names no messaging account; nothing is sent (subject " + QString::number(title.size())
                                + " characters)";
    qDebug("MessagingProcessor::sendMail(): end");
}

bool MessagingProcessor::sendMailBlocking(const Message &message, QString *reason)
{
    qDebug().noquote() << "MessagingProcessor::sendMailBlocking: id " + message.id() + ", account " + message.account();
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
    qDebug().noquote() << "MessagingProcessor::sendMail: id " + message.id();
    saveMessage(message);
}

void MessagingProcessor::sendMessage(const QStringList &accounts, const QVariantMap &receivers, const QString &subject,
                                     const QString &body)
{
    qDebug().noquote() << "MessagingProcessor::sendMessage: begin; accounts=" + accounts.join(QLatin1Char(','));
    const QString title = subject.isEmpty() ? translate(QString(), messagesContext, "QUV_NOTIFICATION") : subject;
    for (const QString &account : accounts) {
        if (!m_messagingSender)
            break;
        const QString to = receivers.value(m_messagingSender->pluginNameForAccount(account)).toString();
        qDebug().noquote() << "MessagingProcessor::sendMessage: qsTo=" + to;
        if (to.isEmpty())
            continue;
        m_messagingSender->sendMessage(account, QString(),
                                       {{QStringLiteral("to"), to}, {QStringLiteral("subject"), title},
                                        {QStringLiteral("body"), body}});
    }
    qDebug("MessagingProcessor::sendMessage: end");
}
