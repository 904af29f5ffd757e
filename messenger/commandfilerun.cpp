#include "commandfilerun.h"

#include <QDir>
#include <QMutex>
#include <QThreadPool>
#include <QtConcurrent>

#include <atomic>

namespace {

thread_local QVector<DeferredLog::Record> *t_capture = nullptr;
std::atomic<QtMessageHandler> s_previous{nullptr};
QMutex s_scopeMutex;
int s_scopes = 0;

void deferringHandler(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    // A fatal message ends the process: kept back, it would never be seen.
    if (t_capture && type != QtFatalMsg) {
        t_capture->append({type, QByteArray(context.file), context.line, QByteArray(context.function),
                           QByteArray(context.category), text});
        return;
    }
    if (const QtMessageHandler previous = s_previous.load())
        previous(type, context, text);
}

} // namespace

DeferredLog::Capture::Capture(QVector<Record> *records)
    : m_previous(t_capture)
{
    t_capture = records;
}

DeferredLog::Capture::~Capture()
{
    t_capture = m_previous;
}

DeferredLog::Scope::Scope()
{
    QMutexLocker lock(&s_scopeMutex);
    if (s_scopes++ == 0)
        s_previous.store(qInstallMessageHandler(deferringHandler));
}

DeferredLog::Scope::~Scope()
{
    QMutexLocker lock(&s_scopeMutex);
    if (--s_scopes != 0)
        return;
    const QtMessageHandler current = qInstallMessageHandler(s_previous.load());
    // A handler installed meanwhile stays; it hands on to this one, which still hands on.
    if (current != deferringHandler)
        qInstallMessageHandler(current);
}

void DeferredLog::replay(const QVector<Record> &records)
{
    for (const Record &r : records) {
        const QMessageLogContext context(r.file.isNull() ? nullptr : r.file.constData(), r.line,
                                         r.function.isNull() ? nullptr : r.function.constData(),
                                         r.category.isNull() ? nullptr : r.category.constData());
        qt_message_output(r.type, context, r.text);
    }
}

namespace {
// Files per pool task.
const int BatchSize = 16;
// Finished batches freed together in one pool task.
const size_t ReleasesPerTask = 8;

// What QDir::filePath puts before a relative name.
QString prefixOf(const QDir &dir)
{
    const QString path = dir.path();
    return path.isEmpty() || path.endsWith(QLatin1Char('/')) ? path : path + QLatin1Char('/');
}
} // namespace

void CommandFileRun::releaseOnPool(std::shared_ptr<void> value)
{
    // Moved in, not copied: a pool thread may run the task before start() returns, and a copy
    // left here would then be the last one, freed on this thread after all.
    QThreadPool::globalInstance()->start([value = std::move(value)]() mutable { value.reset(); });
}

struct CommandFileRun::Ahead
{
    QString source;
    QString target;
    File file;
    // False when the one-call rename did not take the file: the run's move does it then.
    bool quick = false;
    QVector<DeferredLog::Record> log;
};

struct CommandFileRun::AheadBatch
{
    std::vector<Ahead> files;
    QFuture<void> done;
};

struct CommandFileRun::Final
{
    QString path;
    QString target;
    bool quick = false;
    QVector<DeferredLog::Record> log;
};

struct CommandFileRun::FinalBatch
{
    std::vector<Final> moves;
    QFuture<void> done;
};

CommandFileRun::CommandFileRun(const QDir &from, const QStringList &names, const QDir &temp,
                               QuickMove quickMove, Move move, Announce announce, Prepare prepare)
    : m_from(from)
    , m_names(names)
    , m_temp(temp)
    , m_fromPrefix(prefixOf(from))
    , m_tempPrefix(prefixOf(temp))
    , m_quickMove(quickMove)
    , m_move(std::move(move))
    , m_announce(std::move(announce))
    , m_prepare(std::move(prepare))
    // Enough batches ahead to keep every thread busy while the run composes; a one-thread pool
    // still reads one ahead, and a batch the pool has not begun is taken by the run itself.
    , m_window(qMax(2, 2 * QThreadPool::globalInstance()->maxThreadCount()))
{
    startAhead();
}

CommandFileRun::~CommandFileRun()
{
    for (const auto &batch : m_ahead)
        batch->done.waitForFinished();
    finish();
    releaseLater(std::move(m_names));
}

void CommandFileRun::startAhead()
{
    while (int(m_ahead.size()) < m_window && m_started < m_names.size()) {
        auto batch = std::make_shared<AheadBatch>();
        const int end = qMin(m_names.size(), m_started + BatchSize);
        batch->files.resize(size_t(end - m_started));
        for (Ahead &a : batch->files)
            a.file.name = m_names.at(m_started++);
        const QuickMove quickMove = m_quickMove;
        AheadBatch *b = batch.get();
        const Prepare *prepare = m_prepare ? &m_prepare : nullptr;
        batch->done = QtConcurrent::run(QThreadPool::globalInstance(), [b, quickMove, prepare, from = m_fromPrefix, temp = m_tempPrefix] {
            for (Ahead &a : b->files) {
                a.source = from + a.file.name;
                a.target = temp + a.file.name;
                const DeferredLog::Capture capture(&a.log);
                a.quick = quickMove(a.source, a.target);
                if (!a.quick)
                    continue;
                a.file.moved = a.target;
                a.file.read = a.file.command.readFromFile(a.target);
                if (a.file.read && prepare)
                    (*prepare)(a.file);
            }
        });
        m_ahead.push_back(std::move(batch));
    }
}

bool CommandFileRun::next(File *file)
{
    reapFinals(false);
    if (m_ahead.empty())
        return false;
    std::shared_ptr<AheadBatch> batch = m_ahead.front();
    if (m_taken == 0)
        batch->done.waitForFinished();
    Ahead &ahead = batch->files[m_taken];
    const bool last = ++m_taken == batch->files.size();
    if (last) {
        m_ahead.pop_front();
        m_taken = 0;
        startAhead();
    }
    if (m_announce)
        m_announce(ahead.file.name);
    DeferredLog::replay(ahead.log);
    if (!ahead.quick) {
        ahead.file.moved = m_move(ahead.source, ahead.target);
        if (!ahead.file.moved.isEmpty())
            ahead.file.read = ahead.file.command.readFromFile(ahead.file.moved);
        if (ahead.file.read && m_prepare)
            m_prepare(ahead.file);
    }
    // The file the caller is done with goes with the batch, to be freed off this thread.
    std::swap(*file, ahead.file);
    if (last)
        releaseSoon(std::move(batch));
    return true;
}

void CommandFileRun::moveLater(const QString &path, const QString &target)
{
    if (!m_pendingFinals)
        m_pendingFinals = std::make_shared<FinalBatch>();
    Final final;
    final.path = path;
    final.target = target;
    m_pendingFinals->moves.push_back(std::move(final));
    if (int(m_pendingFinals->moves.size()) >= BatchSize)
        submitFinals();
}

void CommandFileRun::submitFinals()
{
    if (!m_pendingFinals)
        return;
    const QuickMove quickMove = m_quickMove;
    FinalBatch *b = m_pendingFinals.get();
    m_pendingFinals->done = QtConcurrent::run(QThreadPool::globalInstance(), [b, quickMove] {
        for (Final &f : b->moves) {
            const DeferredLog::Capture capture(&f.log);
            f.quick = quickMove(f.path, f.target);
        }
    });
    m_finals.push_back(std::move(m_pendingFinals));
    m_pendingFinals.reset();
}

void CommandFileRun::reapFinals(bool wait)
{
    while (!m_finals.empty()) {
        const std::shared_ptr<FinalBatch> batch = m_finals.front();
        if (!wait && !batch->done.isFinished())
            return;
        batch->done.waitForFinished();
        m_finals.pop_front();
        for (const Final &f : batch->moves) {
            DeferredLog::replay(f.log);
            if (!f.quick)
                m_move(f.path, f.target);
        }
        releaseSoon(batch);
    }
}

void CommandFileRun::releaseSoon(std::shared_ptr<void> value)
{
    m_released.push_back(std::move(value));
    // A pool task per batch would cost the run a wake-up of a pool thread each.
    if (m_released.size() >= ReleasesPerTask)
        releaseLater(std::exchange(m_released, {}));
}

void CommandFileRun::finish()
{
    submitFinals();
    reapFinals(true);
    if (!m_released.empty())
        releaseLater(std::exchange(m_released, {}));
}

struct OrderedWrites::Entry
{
    Write write;
    Done done;
    Step step;
    // The pool task the write goes in; none for a step.
    std::shared_ptr<WriteBatch> batch;
    bool written = false;
    QString error;
    // What the write logged.
    QVector<DeferredLog::Record> log;
    // What the run's thread logged after starting this entry and before the next.
    QVector<DeferredLog::Record> after;
};

struct OrderedWrites::WriteBatch
{
    std::vector<Entry *> writes;
    QFuture<void> done;
    bool submitted = false;
};

namespace {
// Writes per pool task: a task and a wake-up per mail cost more than writing it where no sync
// waits for the disk, and a few per task still keep the disk's syncs side by side.
const int WritesPerBatch = 4;
} // namespace

OrderedWrites::OrderedWrites(int limit)
    // Two tasks per thread keep every thread busy while the run composes the next mails; the
    // bound keeps the documents waiting for a thread few.
    : m_limit(limit > 0 ? limit : qMax(2, 2 * QThreadPool::globalInstance()->maxThreadCount()) * WritesPerBatch)
{
}

OrderedWrites::~OrderedWrites()
{
    finish();
}

void OrderedWrites::append(std::shared_ptr<Entry> entry)
{
    if (!m_entries.empty()) {
        m_entries.back()->after += m_held;
        m_held.clear();
    }
    m_entries.push_back(std::move(entry));
    if (!m_capture)
        m_capture = std::make_unique<DeferredLog::Capture>(&m_held);
}

void OrderedWrites::submit()
{
    if (!m_pending)
        return;
    WriteBatch *b = m_pending.get();
    b->submitted = true;
    b->done = QtConcurrent::run(QThreadPool::globalInstance(), [b] {
        for (Entry *e : b->writes) {
            const DeferredLog::Capture capture(&e->log);
            e->written = e->write(&e->error);
        }
    });
    m_pending.reset();
}

void OrderedWrites::write(Write write, Done done)
{
    take(false);
    while (m_inFlight >= m_limit)
        take(true);
    auto entry = std::make_shared<Entry>();
    entry->write = std::move(write);
    entry->done = std::move(done);
    if (!m_pending)
        m_pending = std::make_shared<WriteBatch>();
    entry->batch = m_pending;
    m_pending->writes.push_back(entry.get());
    ++m_inFlight;
    append(std::move(entry));
    if (int(m_pending->writes.size()) >= WritesPerBatch)
        submit();
}

void OrderedWrites::then(Step step)
{
    take(false);
    if (m_entries.empty()) {
        step();
        return;
    }
    auto entry = std::make_shared<Entry>();
    entry->step = std::move(step);
    append(std::move(entry));
}

void OrderedWrites::take(bool wait)
{
    if (m_taking)
        return;
    m_taking = true;
    {
        // What is taken now follows everything logged so far: it is logged as it comes.
        const DeferredLog::Capture direct(nullptr);
        while (!m_entries.empty()) {
            const std::shared_ptr<Entry> entry = m_entries.front();
            const std::shared_ptr<WriteBatch> batch = entry->batch;
            if (batch && !(batch->submitted && batch->done.isFinished())) {
                if (!wait)
                    break;
                if (!batch->submitted)
                    submit();
                batch->done.waitForFinished();
            }
            m_entries.pop_front();
            if (m_entries.empty()) {
                entry->after += m_held;
                m_held.clear();
            }
            DeferredLog::replay(entry->log);
            if (batch) {
                --m_inFlight;
                wait = false;
                if (entry->done)
                    entry->done(entry->written, entry->error);
            } else if (entry->step) {
                entry->step();
            }
            DeferredLog::replay(entry->after);
        }
    }
    if (m_entries.empty())
        m_capture.reset();
    m_taking = false;
}

void OrderedWrites::finish()
{
    while (!m_entries.empty())
        take(true);
}
