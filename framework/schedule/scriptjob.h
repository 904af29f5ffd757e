/*
 * Declares a copyable value that says what a script job runs, with which arguments and for which
 * automations. It only holds data; copies share one block until one of them is changed.
 */
#ifndef QUV_SCRIPTJOB_H
#define QUV_SCRIPTJOB_H

#include <QSharedDataPointer>
#include <QStringList>

// The stored description of one script job: which project, files and function it runs.
class ScriptJob
{
public:
    // Only declared here, so a new field does not change the size of ScriptJob.
    class ScriptJobData;

    ScriptJob();
    explicit ScriptJob(const QString &name);
    // Declared because inline versions would need the complete ScriptJobData.
    ScriptJob(const ScriptJob &other);
    ScriptJob &operator=(const ScriptJob &other);
    ~ScriptJob();

    QString name() const;
    void setName(const QString &name);
    QString project() const;
    void setProject(const QString &project);
    QStringList files() const;
    void setFiles(const QStringList &files);
    QString function() const;
    void setFunction(const QString &function);
    QString arguments() const;
    void setArguments(const QString &arguments);
    QStringList automations() const;
    void setAutomations(const QStringList &automations);
    bool disabled() const;
    void setDisabled(bool disabled);
    bool keepLog() const;
    void setKeepLog(bool keepLog);

private:
    QSharedDataPointer<ScriptJobData> d;
};

#endif
