#ifndef QUV_TEST_RUNSCRIPT_H
#define QUV_TEST_RUNSCRIPT_H

#include <QProcess>
#include <QTemporaryDir>

#include <functional>

namespace QuvTest {

// A program as `scripts/run.sh PROGRAM` runs it for a user: a run folder of its own
// (QUV_RUN_DIR), this build as it is (QUV_RUN_NO_BUILD, QUV_BUILD_DIR), the ports given through
// the environment. run.sh goes into a process group of its own, so that its end takes the
// back ends and workers the program started along, before the folder goes.
class RunScript
{
public:
    explicit RunScript(const QString &program);
    ~RunScript();
    RunScript(const RunScript &) = delete;
    RunScript &operator=(const RunScript &) = delete;

    // The run folder; settings written under it before start() are kept by run.sh.
    QString runDir() const;
    void setEnvironment(const QString &name, const QString &value);
    bool start(QString *error);
    bool isRunning() const;
    // The program's own process (run.sh ends in exec); 0 before start().
    qint64 processId() const { return m_group; }
    // What run.sh and the program (with its children) printed so far.
    QByteArray output();
    // Waits until ready() holds while the run goes on; otherwise the end of the output.
    bool waitUntil(const std::function<bool()> &ready, int msecs, QString *error);
    // Ends the whole group: SIGTERM, then SIGKILL to what is left after a while.
    void stop();

private:
    QTemporaryDir m_dir;
    QString m_program;
    QProcessEnvironment m_environment;
    QProcess m_process;
    QByteArray m_output;
    qint64 m_group = 0;
};

} // namespace QuvTest

#endif
