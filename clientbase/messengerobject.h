#ifndef QUV_MESSENGEROBJECT_H
#define QUV_MESSENGEROBJECT_H

#include <QObject>
#include <QStringList>

// The application's way to the messenger: notification messages that runs produce. With
// direct sending the messages go out from this process instead of waiting in the messenger's
// queue, which suits programs that end after one job.
class MessengerObject : public QObject
{
    Q_OBJECT
public:
    explicit MessengerObject(QObject *parent = nullptr);
    ~MessengerObject() override;

    void setDirectSending(bool direct);
    bool directSending() const;
    // Whether messages handed over are still on their way; a program waits for them before
    // it ends.
    bool hasPendingNotificationMessages() const;
    // The document types messages may name, as the login found them.
    void setDocTypeBuffer(const QStringList &docTypes) { m_docTypes = docTypes; }
    QStringList docTypeBuffer() const { return m_docTypes; }

private:
    bool m_directSending = false;
    QStringList m_docTypes;
};

#endif
