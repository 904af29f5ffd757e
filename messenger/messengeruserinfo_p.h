/*
 * Holds the fields behind MessengerUserInfo's shared pointer; QSharedData supplies the reference
 * count, so copies share one block until one is written.
 */
#ifndef MESSENGERUSERINFO_P_H
#define MESSENGERUSERINFO_P_H

#include <QSharedData>
#include <QString>
#include <QVariantMap>

class MessengerUserInfoData : public QSharedData
{
public:
    QString id;
    QString userId;
    QString userName;
    QString userLang;
    int emailSend = 0;
    QString email;
    QVariantMap addresses;
    int notificationStatus = 0;
    int mailStatus = 0;
    int priority = 0;
    bool replacement = false;
};

#endif
