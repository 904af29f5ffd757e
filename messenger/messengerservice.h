#ifndef MESSENGERSERVICE_H
#define MESSENGERSERVICE_H

#include "quvservicebase.h"
#include "schedule.h"

#include <QElapsedTimer>
#include <QHash>
#include <QMap>
#include <QString>

class IniSettings;
class QTimer;

class CPluginCommand;
class CPluginResult;
class MessagingProcessor;
class MessagingSender;
class MessengerUserInfo;

// The messenger's service object: the framework's life cycle plus the messaging processor,
// which does all file, mail and timer work.
class MessengerService : public QUVServiceBase
{
    Q_OBJECT

public:
    MessengerService(int argc, char **argv, const QString &name);
    ~MessengerService() override;

    MessagingProcessor *processor() const { return m_processor; }
    bool isQueueMode() const { return m_bQueue; }

    // A day count setting: empty gives `defaultDays`; text that is no whole number, or a
    // negative one, also gives it, with a warning naming the key, since reading it as 0 would
    // delete every reminder and age every outbox item.
    static int daysSetting(const IniSettings *ini, const QString &key, int defaultDays);
    // The same for a count of seconds, which must be at least 1 and fit in milliseconds.
    static int secondsSetting(const IniSettings *ini, const QString &key, int defaultSeconds);
    // Whether a settings row's timetable text can drive queue mode: six cron fields with a next
    // run. Any other text would leave the mail queue without a digest that ever sends it.
    static bool isUsableSchedule(const QString &text);

    // The mail monitor table, one row per mail the processor sends.
    static DatabaseTable mailMonitorTable();

    // Push status of sendUserResponse.
    enum PushStatus { Pushed = 0, NoListener = 1, NoUser = 2 };

    // Registers the socket as the user's listener connection and adds "listening" to the result;
    // whether the user is registered. An empty id, or one that may not become a folder name,
    // registers nothing.
    bool setListener(const QString &userId, const QString &httpSocketId, CPluginResult &result);
    // The handler of "setListener".
    bool setListener(CPluginCommand &command, CPluginResult &result, const QString &httpSocketId);
    int sendUserResponse(const QString &userId, const QByteArray &bytes);
    QMap<QString, QString> listeners() const { return m_listeners; }

    // The command handlers.
    void sendMessage(CPluginCommand &command, CPluginResult &result, const QString &httpSocketId);
    void sendMail(CPluginCommand &command, CPluginResult &result, const QString &httpSocketId);
    void sendNotificationMessages(CPluginCommand &command, CPluginResult &result, const QString &httpSocketId);
    void sendScriptMessage(CPluginCommand &command, CPluginResult &result, const QString &httpSocketId);
    void sendSystemMessage(CPluginCommand &command, CPluginResult &result, const QString &httpSocketId);
    void sendActionMessage(CPluginCommand &command, CPluginResult &result, const QString &httpSocketId);
    void sendActionMessages(CPluginCommand &command, CPluginResult &result, const QString &httpSocketId);
    // A refused text is answered with the reason in the result and changes nothing.
    void refreshSchedule(const QString &schedule, CPluginResult &result);

public slots:
    // Writes one response of the messenger's reply format; the server's answer, false when the
    // connection is gone.
    bool writeResponse(const QByteArray &body, const QString &httpSocketId, bool close, bool flush);
    void sendUserResponse(const QString &userId, const QByteArray &bytes, int &status);

protected:
    void start() override;
    void stop() override;
    void databaseReopened() override;

protected slots:
    void newInternalRequest(const QHttpRequestHeader &header, const QByteArray &data, const QString &httpSocketId) override;
    void internalHttpSocketDisconnected(const QString &httpSocketId) override;

private:
    // Answers a request the channel does not take and ends its connection: listener connections
    // have no idle time-out, so a request left unanswered would hold its connection for good.
    void refuse(int status, const QString &reason, const QString &httpSocketId);

    bool readQueueSchedule(Schedule *schedule);

    // The common last step of the handlers: tells whether the user has a listener connection.
    void reportListening(const CPluginCommand &command, CPluginResult &result);
    // A live push of the command to one user; whether it was written.
    bool pushToUser(const char *handler, const QString &userId, const CPluginCommand &command);
    // A live push to every listener; whether there was one.
    bool broadcast(const CPluginCommand &command);
    void sendLiveMessage(const char *handler, const QString &receiver, bool broadcastWanted, CPluginCommand &command,
                         CPluginResult &result);

    // The per-receiver step of both action handlers: push or store `message`, set the
    // receiver's statuses; whether a mail is due to it (its address is not empty).
    bool handleActionReceiver(const char *handler, MessengerUserInfo &receiver, const CPluginCommand &message);
    // Hands a mail-producing command to the queue or the inbox run and sets "email_status".
    void handOverMailCommand(const char *handler, const CPluginCommand &command, CPluginResult &result);

    // Connections of the channel that are no user's listener end after this much quiet, so
    // that no local process can hold connections without bound.
    static constexpr int DefaultChannelIdleSeconds = 120;
    void startIdleSweep(int idleMsecs);
    // The start's phases: the internal channel listening (false when it cannot), the
    // processor made and given its folder, sender, database and timetable, and its clean-up
    // and answer settings.
    bool startListening();
    void startProcessor(const Schedule &schedule);
    void applyProcessorSettings();
    void sweepIdleConnections();

    QMap<QString, QString> m_listeners;
    QHash<QString, qint64> m_channelLastRequest; // socket id to the clock's time of its last request
    QElapsedTimer m_channelClock;
    QTimer *m_idleSweep = nullptr;
    int m_channelIdleMsecs = DefaultChannelIdleSeconds * 1000;
    MessagingProcessor *m_processor = nullptr;
    MessagingSender *m_sender = nullptr;
    bool m_bQueue = false;
};

#endif
