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

struct CommandFileRun::Ahead
{
    QString source;
    File file;
    // False when the one-call rename did not take the file: the run's move does it then.
    bool quick = false;
    QVector<DeferredLog::Record> log;
    QFuture<void> done;
};

struct CommandFileRun::Final
{
    QString path;
    QString target;
    bool quick = false;
    QVector<DeferredLog::Record> log;
    QFuture<void> done;
};

CommandFileRun::CommandFileRun(const QStringList &sources, const QStringList &names, const QDir &temp,
                               QuickMove quickMove, Move move, Announce announce)
    : m_sources(sources)
    , m_names(names)
    , m_temp(temp)
    , m_quickMove(quickMove)
    , m_move(std::move(move))
    , m_announce(std::move(announce))
    // Enough files ahead to keep every thread busy while the run composes; a one-thread pool
    // still reads one ahead, and a file the pool has not begun is taken by the run itself.
    , m_window(qMax(2, 2 * QThreadPool::globalInstance()->maxThreadCount()))
{
    startAhead();
}

CommandFileRun::~CommandFileRun()
{
    for (const auto &a : m_ahead)
        a->done.waitForFinished();
    finish();
}

void CommandFileRun::startAhead()
{
    while (int(m_ahead.size()) < m_window && m_started < m_sources.size()) {
        auto ahead = std::make_shared<Ahead>();
        ahead->source = m_sources.at(m_started);
        ahead->file.name = m_names.at(m_started);
        ++m_started;
        const QuickMove quickMove = m_quickMove;
        const QString target = m_temp.filePath(ahead->file.name);
        Ahead *a = ahead.get();
        ahead->done = QtConcurrent::run(QThreadPool::globalInstance(), [a, quickMove, target] {
            const DeferredLog::Capture capture(&a->log);
            a->quick = quickMove(a->source, target);
            if (!a->quick)
                return;
            a->file.moved = target;
            a->file.read = a->file.command.readFromFile(target);
        });
        m_ahead.push_back(std::move(ahead));
    }
}

bool CommandFileRun::next(File *file)
{
    reapFinals(false);
    if (m_ahead.empty())
        return false;
    const std::shared_ptr<Ahead> ahead = m_ahead.front();
    m_ahead.pop_front();
    ahead->done.waitForFinished();
    startAhead();
    if (m_announce)
        m_announce(ahead->file.name);
    DeferredLog::replay(ahead->log);
    if (!ahead->quick) {
        ahead->file.moved = m_move(ahead->source, m_temp.filePath(ahead->file.name));
        if (!ahead->file.moved.isEmpty())
            ahead->file.read = ahead->file.command.readFromFile(ahead->file.moved);
    }
    *file = std::move(ahead->file);
    return true;
}

void CommandFileRun::moveLater(const QString &path, const QString &target)
{
    auto final = std::make_shared<Final>();
    final->path = path;
    final->target = target;
    const QuickMove quickMove = m_quickMove;
    Final *f = final.get();
    final->done = QtConcurrent::run(QThreadPool::globalInstance(), [f, quickMove] {
        const DeferredLog::Capture capture(&f->log);
        f->quick = quickMove(f->path, f->target);
    });
    m_finals.push_back(std::move(final));
}

void CommandFileRun::reapFinals(bool wait)
{
    while (!m_finals.empty()) {
        const std::shared_ptr<Final> final = m_finals.front();
        if (!wait && !final->done.isFinished())
            return;
        final->done.waitForFinished();
        m_finals.pop_front();
        DeferredLog::replay(final->log);
        if (!final->quick)
            m_move(final->path, final->target);
    }
}

void CommandFileRun::finish()
{
    reapFinals(true);
}
