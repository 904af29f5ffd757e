#ifndef COMMANDFILERUN_H
#define COMMANDFILERUN_H

#include "cplugincommand.h"

#include <QDir>
#include <QFuture>
#include <QString>
#include <QVector>

#include <any>
#include <deque>
#include <functional>
#include <memory>
#include <type_traits>
#include <vector>

// What a thread logged while its work was kept apart from the run that owns the work, to be
// logged by that run in its own order, as if it had done the work itself.
class DeferredLog
{
public:
    struct Record
    {
        QtMsgType type;
        QByteArray file;
        int line;
        QByteArray function;
        QByteArray category;
        QString text;
    };

    // While it lives, what this thread logs goes into `records` instead of the log. A handler
    // that does so is installed while any `Scope` lives and removed with the last.
    class Capture
    {
    public:
        explicit Capture(QVector<Record> *records);
        ~Capture();

    private:
        QVector<Record> *m_previous;
    };
    class Scope
    {
    public:
        Scope();
        ~Scope();
        Scope(const Scope &) = delete;
        Scope &operator=(const Scope &) = delete;
    };

    // Logs `records` on this thread, through whatever handler is installed now.
    static void replay(const QVector<Record> &records);
};

// The per-file work of a folder run that touches no processor state: the move into "temp" and
// the reading of the command, run ahead on the global thread pool, at most a window of files
// ahead so that a large backlog keeps memory flat. The run takes the files strictly in the
// listing order on its own thread, with what their work logged, and keeps everything else.
// The final move into "backup" or "error" may go to the pool as well; `finish` waits for those.
// Only the quick move into a free name runs on the pool: a taken name, a refusal or another
// device is left to the run's full move, on its thread and in order, so that a file is never
// moved twice and two numbered names are never chosen at once. Files go to the pool in
// batches: a task and a wake-up per file cost as much as the file's own work.
class CommandFileRun
{
public:
    using QuickMove = bool (*)(const QString &source, const QString &target);
    using Move = std::function<QString(const QString &source, const QString &target)>;
    // Told a file's name on the run's thread before anything of that file's work is logged.
    using Announce = std::function<void(const QString &name)>;
    struct File;
    // Runs on a pool thread right after a file's command was read (on the run's thread for a
    // file the pool left to it), so it must touch no state of the run's owner: it turns the
    // command into what the run will need of it and puts that into `prepared`, which the run's
    // thread then only takes over, instead of looking the command's parameters up itself.
    using Prepare = std::function<void(File &file)>;

    struct File
    {
        QString name;
        // Where the file is now in "temp"; empty when it could not be moved there.
        QString moved;
        // The command was read from `moved`.
        bool read = false;
        CPluginCommand command;
        // What `Prepare` made of the command; empty without one, or where it left the command
        // to the run.
        std::any prepared;
    };

    // The files `names` of `from`, in the run's order; each goes to temp/name.
    CommandFileRun(const QDir &from, const QStringList &names, const QDir &temp, QuickMove quickMove, Move move,
                   Announce announce = Announce(), Prepare prepare = Prepare());
    // Waits for whatever the pool still holds, the final moves included.
    ~CommandFileRun();
    CommandFileRun(const CommandFileRun &) = delete;
    CommandFileRun &operator=(const CommandFileRun &) = delete;

    // The next file in the listing order; false after the last.
    bool next(File *file);
    // Moves `path` to `target` after the run's part is done; the run goes on at once.
    void moveLater(const QString &path, const QString &target);
    // Waits for every final move and does on this thread, in order, those the pool left.
    void finish();

    // Drops `value` on the global pool: freeing thousands of commands or messages read and
    // built for a run costs the run's thread about a quarter of its time otherwise.
    template <typename T>
    static void releaseLater(T &&value)
    {
        releaseOnPool(std::make_shared<std::decay_t<T>>(std::forward<T>(value)));
    }

private:
    static void releaseOnPool(std::shared_ptr<void> value);
    // Frees `value` on the pool together with the next few.
    void releaseSoon(std::shared_ptr<void> value);

    struct Ahead;
    struct Final;
    struct AheadBatch;
    struct FinalBatch;
    void startAhead();
    void submitFinals();
    void reapFinals(bool wait);

    DeferredLog::Scope m_scope;
    QDir m_from;
    QStringList m_names;
    QDir m_temp;
    // The folders' paths with their separator, joined with each name on the pool: QDir fills
    // caches of its shared data in const calls, so its copies are not used there.
    QString m_fromPrefix;
    QString m_tempPrefix;
    QuickMove m_quickMove;
    Move m_move;
    Announce m_announce;
    Prepare m_prepare;
    int m_window;
    int m_started = 0;
    std::deque<std::shared_ptr<AheadBatch>> m_ahead;
    size_t m_taken = 0;
    std::shared_ptr<FinalBatch> m_pendingFinals;
    std::deque<std::shared_ptr<FinalBatch>> m_finals;
    std::vector<std::shared_ptr<void>> m_released;
};

// Whole-file writes of a folder run on the global thread pool, at most a bounded number in
// flight, whose outcomes the run takes on its own thread in the order it started them, with the
// steps it put between them. While anything is in flight, what the run's thread logs waits
// behind it, and what a write logged is logged when its outcome is taken: the log, the signals
// and the session see each write done before whatever the run did after starting it.
class OrderedWrites
{
public:
    // The whole write, on a pool thread; false with a reason (or none) when it failed.
    using Write = std::function<bool(QString *error)>;
    // On the run's thread, once the write and everything started before it are done.
    using Done = std::function<void(bool written, const QString &error)>;
    using Step = std::function<void()>;

    // At most `limit` writes in flight; 0: a few per pool thread.
    explicit OrderedWrites(int limit = 0);
    // Waits for every write and takes what is left.
    ~OrderedWrites();
    OrderedWrites(const OrderedWrites &) = delete;
    OrderedWrites &operator=(const OrderedWrites &) = delete;

    void write(Write write, Done done);
    // Runs `step` after everything started before it: at once when nothing is in flight.
    void then(Step step);
    // Waits for every write and takes every outcome and step, in order.
    void finish();

private:
    struct Entry;
    struct WriteBatch;
    // Hands the writes gathered so far to the pool.
    void submit();
    // Takes the outcomes at the front that are done; with `wait`, waits for the front one first.
    void take(bool wait);
    void append(std::shared_ptr<Entry> entry);

    DeferredLog::Scope m_scope;
    int m_limit;
    int m_inFlight = 0;
    bool m_taking = false;
    std::deque<std::shared_ptr<Entry>> m_entries;
    std::shared_ptr<WriteBatch> m_pending;
    // What the run's thread logs while anything is in flight: it belongs after the last entry.
    QVector<DeferredLog::Record> m_held;
    std::unique_ptr<DeferredLog::Capture> m_capture;
};

#endif
