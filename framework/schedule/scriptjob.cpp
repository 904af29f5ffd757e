/*
 * Stores the description of a script job, with each accessor reading or writing one field of an
 * implicitly shared block. Setters reach the block through the non-const pointer, which detaches
 * it from other copies first; getters use const access and leave it shared. Values are stored as
 * given, without checks.
 */
#include "scriptjob.h"

// Detaching uses this class's implicit copy constructor, so a new field is copied without further
// code. The flags need initialisers, as a plain bool has no default value.
class ScriptJob::ScriptJobData : public QSharedData
{
public:
    QString name;
    QString project;
    QStringList files;
    QString function;
    QString arguments;
    QStringList automations;
    bool disabled = false;
    bool keepLog = false;
};

// Both constructors allocate the block, so the accessors need no null check.
ScriptJob::ScriptJob()
    : d(new ScriptJobData)
{
}

ScriptJob::ScriptJob(const QString &name)
    : d(new ScriptJobData)
{
    d->name = name;
}

ScriptJob::ScriptJob(const ScriptJob &other) = default;
ScriptJob &ScriptJob::operator=(const ScriptJob &other) = default;
ScriptJob::~ScriptJob() = default;

QString ScriptJob::name() const { return d->name; }
void ScriptJob::setName(const QString &name) { d->name = name; }
QString ScriptJob::project() const { return d->project; }
void ScriptJob::setProject(const QString &project) { d->project = project; }
QStringList ScriptJob::files() const { return d->files; }
void ScriptJob::setFiles(const QStringList &files) { d->files = files; }
QString ScriptJob::function() const { return d->function; }
void ScriptJob::setFunction(const QString &function) { d->function = function; }
QString ScriptJob::arguments() const { return d->arguments; }
void ScriptJob::setArguments(const QString &arguments) { d->arguments = arguments; }
QStringList ScriptJob::automations() const { return d->automations; }
void ScriptJob::setAutomations(const QStringList &automations) { d->automations = automations; }
bool ScriptJob::disabled() const { return d->disabled; }
void ScriptJob::setDisabled(bool disabled) { d->disabled = disabled; }
bool ScriptJob::keepLog() const { return d->keepLog; }
void ScriptJob::setKeepLog(bool keepLog) { d->keepLog = keepLog; }
