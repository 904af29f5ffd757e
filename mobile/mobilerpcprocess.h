#ifndef MOBILERPCPROCESS_H
#define MOBILERPCPROCESS_H

#include "qhttpresponseheader.h"

#include <QProcess>
#include <QTimer>

// One CGI-style run of the worker program for one HTTP request: the request in environment
// variables, its body on standard input, the answer (an HTTP header block, CR LF CR LF, the
// body) on standard output. It answers exactly once, then deletes itself: with what the program
// wrote, 502 when the program did not start, crashed or wrote no valid header, 504 when it ran
// past its time limit.
class MobileRpcProcess : public QProcess
{
    Q_OBJECT
public:
    MobileRpcProcess(const QString &httpSocketId, QObject *parent);

    QString httpSocketId() const { return m_httpSocketId; }
    // Milliseconds from the start until the run is killed and answered 504 (0: no limit).
    void setTimeLimit(int msecs) { m_timeLimit = msecs; }
    // Starts the program; the body goes to its standard input once it runs, which is then closed
    // (also after an empty body, so that a program reading to the end does not wait for ever).
    void run(const QString &program, const QStringList &arguments, const QByteArray &body);
    // The client has gone: the program is killed and nothing is answered.
    void abandon();
    bool isAbandoned() const { return m_abandoned; }

    // The answer for a run's standard output; false when it holds no valid header.
    static bool splitAnswer(const QByteArray &output, QHttpResponseHeader *header, QByteArray *body);

signals:
    void sendResponse(const QHttpResponseHeader &header, const QByteArray &data, const QString &httpSocketId);

public slots:
    void writeRequestData(const QByteArray &body);
    void handleFinished(int exitCode, QProcess::ExitStatus exitStatus);

private:
    void answerError(int status, const QString &reason);
    void drainStandardError();

    QString m_httpSocketId;
    QByteArray m_body;
    QTimer m_limit;
    int m_timeLimit = 30000;
    qint64 m_errorBytes = 0;
    bool m_timedOut = false;
    bool m_answered = false;
    bool m_abandoned = false;
};

#endif
