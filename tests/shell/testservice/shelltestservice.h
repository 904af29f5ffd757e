#ifndef QUV_SHELLTESTSERVICE_H
#define QUV_SHELLTESTSERVICE_H

#include "quvservicebase.h"

// The messenger's service object as the program entry sees it, without the messenger's own
// machinery. It appends what happens to it to the file named by QUV_TESTSERVICE_TRACE, one
// event a line, so that a test can watch a detached daemon; QUV_TESTSERVICE_FAIL_START makes
// its start fail with that text.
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
};

#endif
