#ifndef QUV_SHELLTESTSERVICE_H
#define QUV_SHELLTESTSERVICE_H

#include "quvservicebase.h"

// The messenger's service object as the program entry sees it, without the messenger's own
// machinery. It appends what happens to it to the file named by QUV_TESTSERVICE_TRACE, one
// event a line, so that a test can watch a detached daemon. Further variables steer it:
//   QUV_TESTSERVICE_FAIL_START   its own start fails with that text (after the common start)
//   QUV_TESTSERVICE_STOP_ERROR   it stops with that reason
//   QUV_TESTSERVICE_ENV_NAMES    comma-separated variables traced after start and commands
//   QUV_TESTSERVICE_AGE_RULE     "table,date field,days[,condition]": an age clean-up rule
//   QUV_TESTSERVICE_COUNT_RULE   "table,date field,count": a count clean-up rule
//   QUV_TESTSERVICE_CHECK_MS     interval of the connection check
//   QUV_TESTSERVICE_LOG_RESET_MS fixed wait of the log-file change
class ShellTestService : public QUVServiceBase
{
    Q_OBJECT
public:
    ShellTestService(int argc, char **argv, const QString &name);
    ~ShellTestService() override;

protected:
    void start() override;
    void stop() override;
    void processCommand(int code) override;

private:
    void trace(const QByteArray &line) const;
    void traceEnvironment() const;
};

#endif
