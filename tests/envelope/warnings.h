#ifndef ENVELOPE_TEST_WARNINGS_H
#define ENVELOPE_TEST_WARNINGS_H

#include <QStringList>
#include <QtGlobal>

// Collects the messages logged while it lives, so a test can tell "failed with this warning"
// from "quietly returned an empty result". Debug lines are kept apart from warnings.
class MessageLog
{
public:
    MessageLog()
    {
        current() = this;
        m_previous = qInstallMessageHandler(&MessageLog::handler);
    }
    ~MessageLog()
    {
        qInstallMessageHandler(m_previous);
        current() = nullptr;
    }
    QStringList warnings() const { return m_warnings; }
    QStringList debugLines() const { return m_debug; }

private:
    static MessageLog *&current()
    {
        static MessageLog *log = nullptr;
        return log;
    }
    static void handler(QtMsgType type, const QMessageLogContext &, const QString &message)
    {
        if (MessageLog *log = current())
            (type == QtDebugMsg ? log->m_debug : log->m_warnings).append(message);
    }

    QtMessageHandler m_previous = nullptr;
    QStringList m_warnings;
    QStringList m_debug;
};

#endif
