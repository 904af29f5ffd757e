#ifndef MAILFOLDERQUEUE_H
#define MAILFOLDERQUEUE_H

#include <QDir>
#include <QString>
#include <QStringList>

// The mail folder's waiting names, newest first, and the folder's change stamp when they were
// last in step with it: listing a large backlog at every hand-over would make draining it
// quadratic.
class MailFolderQueue
{
public:
    // The newest waiting name, taken off the list; empty when none waits.
    QString next(const QDir &mail);
    // The folder changed by the chain's own hand only: the list stays in step with it.
    void keepInStep(const QDir &mail);

private:
    QStringList m_names;
    qint64 m_stamp = -1;
};

#endif
