#include "mailfolderqueue.h"

#include "messagefiles.h"
#include "processordebug.h"

QString MailFolderQueue::next(const QDir &mail)
{
    const qint64 stamp = MessageFiles::changeStamp(mail.path());
    // An empty list is cheap to refresh and catches a file written between a listing and the
    // move that followed it.
    if (stamp != m_stamp || m_names.isEmpty()) {
        const QFileInfoList entries = MessageFiles::newestFirst(mail);
        m_names.clear();
        for (const QFileInfo &entry : qAsConst(entries))
            m_names << entry.fileName();
        m_stamp = stamp;
    }
    PROCESSOR_DEBUG() << "MessagingProcessor::sendQueuedMail(): count" << m_names.size();
    return m_names.isEmpty() ? QString() : m_names.takeFirst();
}

void MailFolderQueue::keepInStep(const QDir &mail)
{
    m_stamp = MessageFiles::changeStamp(mail.path());
}
