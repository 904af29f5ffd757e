#ifndef MESSAGINGPROCESSOR_H
#define MESSAGINGPROCESSOR_H

#include "databasedriver.h"
#include "mailfolderqueue.h"
#include "mailmonitor.h"
#include "mailnames.h"
#include "messagetranslations.h"
#include "message.h"
#include "schedule.h"
#include "serviceerror.h"

#include <QDate>
#include <QDateTime>
#include <QDir>
#include <QHash>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QSqlDatabase>
#include <QString>

#include <any>
#include <functional>

class CDocumentAction;
class CPluginCommand;
class CPluginResult;
class MessengerUserInfo;
class MessengerUserInfoList;
class CSessionBase;
class CommandFileRun;
class MailStaging;
class MessagingSender;
class OrderedWrites;
class QTimer;

// The messenger's processing object: every piece of pending work lives as an XML file in its
// message folders, so that work survives a restart and a file is processed once. It talks to
// the service only through its signals and the slots the service calls. It conducts the runs;
// the work they share is done by jobs of their own: file names and moves (MessageFiles), a
// run's staging (MailStaging), composition (MailComposition, NotificationComposer), the
// timetable (MessageTimetable), the clean-up (MessageCleanUp), the sending chain's pieces
// (MailFolderQueue, MailNames, MailDelivery, MailMonitor) and the texts (MessageTranslations).
class MessagingProcessor : public QObject
{
    Q_OBJECT

public:
    static constexpr int maxTranslators = MessageTranslations::maxTranslators;
    static constexpr int maxMissingTranslations = MessageTranslations::maxMissingTranslations;

    explicit MessagingProcessor(QObject *parent = nullptr);
    ~MessagingProcessor() override;

    // The root, or its sub-folder at `subPath` ("outbox/" + user id), created when missing. When a
    // folder cannot be created the failure is reported, *ok is false and the folder handed back
    // is the one asked for (which does not exist), never its parent.
    QDir messagesDir(const QString &subPath = QString(), bool *ok = nullptr);
    // `dir` moved into its sub-folder `name`, created with its parents when missing; an empty
    // name gives `dir`. Failures as for messagesDir, with a warning only (there is no object
    // here to report through).
    static QDir subdir(const QDir &dir, const QString &name, bool *ok = nullptr);
    // A file name (not a path) that no entry of `dir` has yet: base.suffix, then base_1.suffix ...
    static QString uniqueName(const QDir &dir, const QString &base, const QString &suffix);
    // Renames source to target, keeping a different older target beside it under a numbered
    // name; the path the file now has, or empty when it was not moved.
    QString move(const QString &source, const QString &target);
    // The one-call rename into a free name alone, safe on any thread: false leaves the file
    // where it was, for `move` to deal with a taken name.
    static bool quickMove(const QString &source, const QString &target);
    // The quick move of the command-file runs, safe on any thread: a link to the target and
    // the source's removal, which take only the two folders' own locks, where a rename across
    // folders takes the file system's one rename lock that every such rename waits for (with
    // thousands of files to move twice, a run waited on little else). A stop between the two
    // calls leaves the file under both names: a later run's move and the start's restoring of
    // "temp" finish that move. Without links it is the one-call rename; false as quickMove.
    static bool runMove(const QString &source, const QString &target);

    // Whether `id` may become one folder or file name part (no "/", no NUL or control
    // character, no leading dot: not "." or "..", nor a hidden name that no run lists) and
    // `path`, built from it, stays inside the messaging root after links are resolved. Every id
    // taken from a command or result goes through it before it touches the disk.
    bool isSafeId(const QString &id, const QString &path);
    // isSafeId for a user id, which names the folder "outbox/" + id: nor one of the outbox's
    // own processing folders.
    bool isSafeUserId(const QString &userId);

    // The writers; a failure's reason goes to *error when given.
    bool queueMessageCommand(const CPluginCommand &command, QString *error = nullptr);
    bool saveMessageCommand(const CPluginCommand &command, QString *error = nullptr);
    bool storeMessage(const CPluginCommand &command);
    bool storeEmailStatus(const CPluginResult &result, bool notify);

    void loadTranslations(const QString &lang);
    QString translate(const QString &lang, const char *context, const char *sourceText,
                      const char *disambiguation = nullptr);
    QString translate(const QString &lang, const char *context, const char *sourceText,
                      const char *disambiguation, int n);
    QString subject(const CPluginCommand &command, const QString &lang);
    QString body(const CPluginCommand &command, const QString &lang) const;

    // The service's connection and its driver; the session adopts the connection only while the
    // driver lives, as it needs one for every statement.
    void setDatabase(const QSqlDatabase &db, const QPointer<DatabaseDriver> &driver);
    void setMessagingSender(MessagingSender *sender);
    MessagingSender *messagingSender() const { return m_messagingSender; }
    QSqlDatabase database() const { return m_monitor.database(); }

    // Direct mail. The five-text form names no account, so it sends nothing (a warning says so).
    void sendMail(const QString &senderEmail, const QStringList &receivers, const QString &subject,
                  const QString &text, const QString &internalConnectionId);
    // Hands the message to the sender's blocking path for its account: true only when the mail
    // went out; otherwise false with the plug-in's reason in *reason.
    bool sendMailBlocking(const Message &message, QString *reason = nullptr);
    // Only records the mail's monitor row.
    void sendMail(const Message &message);
    // One message per account whose plug-in has an address in `receivers` (keyed by plug-in
    // name); the others are skipped.
    void sendMessage(const QStringList &accounts, const QVariantMap &receivers, const QString &subject,
                     const QString &body);
    // One message straight to the sender: no file, no monitor row, and its answer files nothing.
    void sendMessage(const Message &message);

    // The composers: each writes its mails into the mail folder, where the sending chain takes
    // them up. A failed write is reported through serviceMessage and the others go on.
    void sendNotificationsMail(const MessengerUserInfoList &receivers, const CPluginCommand &command);
    void joinAndSendMail(const QList<Message> &messages, const QString &internalConnectionId);
    void sendActionMail(const MessengerUserInfoList &receivers, const CPluginCommand &command);
    void sendActionsMail(const QVariantMap &mailIndex, const CPluginCommand &command);

    // Seconds the sending chain waits for the plug-in's answer to a mail before it gives the
    // mail up as failed; a plug-in that never reports would otherwise hold the chain for good.
    void setAnswerTimeout(int seconds);
    int answerTimeout() const;
    // The id of the mail that awaits its answer, empty when none does.
    QString mailInFlight() const { return m_flight.id; }

    // Read access for the service and the runs.
    QString messagingFolder() const { return m_messagingFolder; }
    QString senderEmail() const { return m_senderEmail; }
    int userRemindersDeleteDays() const { return m_userRemindersDeleteDays; }
    int backupFilesDeleteDays() const { return m_backupFilesDeleteDays; }
    Schedule schedule() const { return m_schedule; }
    bool isPaused() const { return m_paused; }
    CSessionBase *session() const { return m_session; }
    QTimer *periodTimer() const { return m_periodTimer; }
    QTimer *timetableTimer() const { return m_timetableTimer; }
    QTimer *cleanUpTimer() const { return m_cleanUpTimer; }
    QTimer *answerTimer() const { return m_answerTimer; }

    // The local "now" of the timetable and the clean-up; tests set a fixed clock.
    void setClock(const std::function<QDateTime()> &clock);
    QDateTime now() const;
    // The longest the timetable timer is armed for: a later cron moment is reached through
    // intermediate expiries that only arm the timer again.
    static constexpr int maxTimetableDelay = 24 * 60 * 60 * 1000;
    // The cron moment (plus its second) the armed timetable timer leads to; invalid when none.
    QDateTime timetableDue() const { return m_timetableDue; }
    // The clean-up's one-folder job with the day it counts from; the form with a day count
    // alone counts from today.
    static void deleteBackupFiles(QDir dir, int days);
    static int deleteOldFiles(const QDir &dir, int days, const QDate &today, const QString &root);
    static int moveOldOutboxFiles(const QDir &outbox, int days, const QDate &today);
    static void deleteBackupFilesOn(const QDir &mail, const QDir &queue, const QDir &inbox, const QDir &outbox, int days,
                                    const QDate &today);

signals:
    void serviceMessage(ServiceError::ErrorType type, const QString &details);
    void outboxChanged(const QString &userId);
    void sendResponse(const QString &userId, const QByteArray &response, int &status);

public slots:
    void processOutbox(const QString &userId);
    void setMessagingFolder(const QString &folder);
    void setUserRemindersDeleteDays(int days);
    void setBackupFilesDeleteDays(int days);
    void setSenderEmail(const QString &address);
    void setSchedule(const Schedule &schedule);
    void runPeriodTimer(int msecs);
    void startPeriodTimer();
    void pause();
    void resume();
    void sendQueuedMessages();
    void sendInboxMessages();
    void sendQueuedMail();
    void restoreTempMessages();
    void deleteBackupFiles();
    static void deleteBackupFilesS(QDir mail, QDir queue, QDir inbox, QDir outbox, int days);
    static void moveOutboxFiles(QDir outbox, int days);
    void setTimetableTimer();
    // The timetable timer's expiry: the queued-message run once the cron moment is reached,
    // else the timer armed again toward it.
    void timetableTimeout();
    void messageSent(const QString &messageId);
    void messageError(const QString &messageId, const QString &error);
    void messageChange(const QString &messageId, const QString &status, const QString &error);
    void saveMessage(const Message &message);

private:
    // A run's mails wait in a staging folder until every one is written (see MailStaging);
    // meanwhile writeMail puts them there.
    bool beginStaging(MailStaging &staged, const QString &kind);
    // The commit, the mails into the mail folder and the commands on their way to "backup".
    void finishStagedRun(MailStaging &staged, CommandFileRun &run, const QDir &temp, const QDir &backup,
                         const char *composedPoint);
    void endStaging(MailStaging &staged);
    // The shared steps of the four writers: folder, checked ids, unique name, write, report.
    template <typename Document>
    bool writeDocument(const Document &document, const char *function, const QString &folder,
                       const QString &folderId, const QString &prefix, const QString &nameId,
                       bool *idRefused = nullptr, QString *errorText = nullptr);
    // The root of the message folders, without creating it.
    QString rootPath() const;
    // The sending chain: hands the newest waiting mail over; false when none was left.
    bool handOverNewestMail();
    void answerTimedOut();
    // Writes a composed mail under `base` (a generated base when `base` is no safe name part)
    // and then calls `written`; a failure is reported instead. Inside the inbox run (on a disk)
    // and for the queued run's digests the write goes to the pool and both come later, in the
    // order the mails were named.
    void writeMail(const Message &message, const QDir &mail, const QString &base, const char *function,
                   std::function<void()> written = std::function<void()>());
    // Hands one notification action to the session on the shard of its document (the active
    // shard when no shard holds it); `shards` keeps the look-ups of one composition.
    bool storeNotifyAction(CDocumentAction &action, QHash<QString, QString> &shards, QString *reason);
    // Names and writes a joined mail, as joinAndSendMail does after the join.
    void sendJoinedMail(const Message &joined);
    // What the queued-message run adds to the digests for a "sendActionMessage" command, made
    // while the run reads ahead on the pool, so it touches nothing of the processor's state;
    // empty for any other command and where a subject needs the processor's translations.
    std::any queuedActionMails(const CPluginCommand &command) const;
    // The queued run's phases: the commands taken into the digests, a command's messages added
    // to them (false for a command it does not know; a notification command is composed at
    // once), the digests joined and written, and the commands filed.
    void takeQueuedCommands(CommandFileRun &run, const QDir &error, MailStaging &staged,
                            QMap<QString, QList<Message>> &digests, QMap<QString, QString> &connections);
    bool addQueuedCommand(const CPluginCommand &command, QMap<QString, QList<Message>> &digests,
                          QMap<QString, QString> &connections);
    void writeDigests(const QMap<QString, QList<Message>> &digests);
    void finishQueuedRun(MailStaging &staged, bool staging, CommandFileRun &run, const QDir &temp, const QDir &backup);
    // The inbox run over an existing inbox, and its commands handed to their composers; a
    // command goes to the staging's list when there is one (`staged`), else to "backup".
    void runInbox();
    void composeInboxFiles(CommandFileRun &run, OrderedWrites &writes, MailStaging *staged, const QDir &error,
                           const QDir &backup);
    // Hands an inbox command to its composer; false (with the warning) for an unknown command.
    bool composeInboxCommand(const CPluginCommand &command);
    // One outbox file pushed to its user (`path` is where it lay, `moved` where it lies now);
    // false when the user cannot take more now, and the file is back where it lay.
    bool pushOutboxFile(const QString &path, const QString &moved, const QDir &error, const QDir &backup);

    QString m_messagingFolder;
    QString m_senderEmail;
    int m_userRemindersDeleteDays = 7;
    int m_backupFilesDeleteDays = 30;
    Schedule m_schedule;
    MessagingSender *m_messagingSender = nullptr;
    MailMonitor m_monitor;
    CSessionBase *m_session = nullptr;
    MessageTranslations m_translations;
    QTimer *m_periodTimer = nullptr;
    QTimer *m_timetableTimer = nullptr;
    QTimer *m_cleanUpTimer = nullptr;
    std::function<QDateTime()> m_clock;
    QDateTime m_timetableDue;
    bool m_paused = false;

    // The one folder mail with the sender: answers are matched to it by its exact id.
    struct Flight
    {
        QString id;
        QString path;
        Message message;
    };
    Flight m_flight;
    QTimer *m_answerTimer = nullptr;
    bool m_handingOver = false;
    bool m_handOverAgain = false;
    MailFolderQueue m_mailQueue;
    // The mail writes of the running inbox run or digests.
    OrderedWrites *m_mailWrites = nullptr;
    MailNames m_mailNames;
    MailStaging *m_staged = nullptr;
};

#endif
