#ifndef QUV_MESSAGINGSENDER_H
#define QUV_MESSAGINGSENDER_H

#include <QObject>
#include <QSqlDatabase>

class ScriptMessagingPluginList;

// Sends messages for the messaging accounts of one owner through the plug-ins the accounts
// name. The service base keeps one per account owner.
class MessagingSender : public QObject
{
    Q_OBJECT
public:
    explicit MessagingSender(QObject *parent = nullptr);
    ~MessagingSender() override;

    // The database whose global settings hold the account settings.
    void setDatabase(const QSqlDatabase &db);
    QSqlDatabase database() const;
    // The list the plug-ins are looked up in (not owned).
    void setMessagingPlugins(ScriptMessagingPluginList *plugins);
    ScriptMessagingPluginList *messagingPlugins() const;

private:
    QSqlDatabase m_db;
    ScriptMessagingPluginList *m_plugins = nullptr;
};

#endif
