#ifndef QUV_QUVSERVICEBASE_H
#define QUV_QUVSERVICEBASE_H

#include "qtservicebase.h"

#include <QMap>
#include <QObject>
#include <QString>
#include <QVariant>

class QCoreApplication;

// Base of the service object of every service program. main builds one, hands it the home name
// and the parsed command line through exec, which runs one action: install, uninstall, status,
// foreground run, stop, pause, resume, a numbered command, or the daemon start.
class QUVServiceBase : public QObject, public QtServiceBase
{
    Q_OBJECT
public:
    // `name` is the name option (may be empty: the display name is then the service name).
    QUVServiceBase(int argc, char **argv, const QString &displayName, const QString &name);
    ~QUVServiceBase() override;

    // Runs the action that the parsed options ask for; the result is the process's exit code.
    int exec(const QMap<QString, QVariant> &options);
    // Writes the systemd unit file; the account and password are accepted and not used.
    bool install(const QString &account, const QString &password);

    // Sends the log output to the program's first log file (in the temporary folder, which
    // anybody may write to): a symbolic link, a file of another user or a file with further hard
    // links at that path is not written through; the output then stays on standard error.
    static bool openFirstLogFile(const QString &path);

    QCoreApplication *application() const { return m_application; }

    QString serviceId() const { return m_qsServiceId; }
    void setServiceId(const QString &id) { m_qsServiceId = id; }
    QString displayName() const { return m_qsDisplayName; }
    QString home() const { return m_qsHome; }
    void setHome(const QString &home) { m_qsHome = home; }

    bool isStartSucceeded() const { return m_bStartSucceeded; }

protected:
    void createApplication(int &argc, char **argv) override;
    int executeApplication() override;

    // The common start; a subclass calls it first and goes on only while isStartSucceeded().
    void start() override;
    // The common stop; a subclass stops its own machinery and calls it last.
    void stop() override;
    void pause() override;
    void resume() override;
    void processCommand(int code) override;

    bool startSucceeded() const override { return m_bStartSucceeded; }
    void setStartSucceeded(bool succeeded) { m_bStartSucceeded = succeeded; }

    // Ends a failing start: the event loop ends at its following turn, and the process that
    // launched the daemon reports the failure.
    void stopInStart();

protected Q_SLOTS:
    // Records why the start failed: standard error, the system log, and the launching process.
    void startError(const QString &qsText);

private:
    QCoreApplication *m_application = nullptr;
    QString m_qsServiceId;
    QString m_qsDisplayName;
    QString m_qsHome;
    bool m_bStartSucceeded = true;
};

#endif
