/*
 * Holds the fields behind Message; QSharedData supplies the reference count through which copies
 * share one instance until one of them is modified.
 */
#ifndef QUV_MESSAGE_P_H
#define QUV_MESSAGE_P_H

#include "message.h"

#include <QSharedData>

class MessageData : public QSharedData
{
public:
    QString id;
    MailAddress from;
    QList<MailAddress> to;
    QList<MailAddress> cc;
    QList<MailAddress> bcc;
    QString subject;
    QString body;
    int priority = 0;
    QString account;
    QVariant userData;
    QString receiverUserId;
    int dsn = 0;
    QList<Message::Attachment> attachments;
};

#endif
