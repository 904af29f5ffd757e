/*
 * Keeps a pool of worker programs filled: starts them, lets their channels in and replaces those
 * that end. A fill call goes through addProcesses() to startProcess(), which lists the worker and
 * posts a Start event to it; the program connects back, and acceptChannel() matches the peer's pid
 * to a listed worker. Ends come back as Finished events and reach processEnded(), which refills
 * the pool or gives it up. The pool list is read under poolLock, and the channel has to listen
 * before the first worker starts.
 */
#include "proxyserverbase.h"

#include "proxychannel.h"
#include "proxyserverbase_p.h"
#include "proxyserverevent.h"
#include "proxyserverprocess.h"
#include "privatetempdir.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QThread>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace {

// A program that keeps failing before its channel connects is not started over and over.
const int MaxConsecutiveFailedStarts = 5;
// A connection may overtake the start's record of the child's pid by a moment.
const int PendingChannelMsecs = 2000;

// The kernel supplies these credentials, so the peer cannot choose the pid it shows. A failed
// query gives -1, which acceptChannel() refuses like any pid that is not positive.
qint64 peerPid(qintptr descriptor)
{
    struct ucred cred;
    socklen_t len = sizeof cred;
    if (getsockopt(int(descriptor), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
        return -1;
    return cred.pid;
}

} // namespace

ProxyServerBasePrivate::~ProxyServerBasePrivate() = default;

ProxyServerBase::ProxyServerBase(QObject *parent)
    : ProxyServerBase(*new ProxyServerBasePrivate, parent)
{
}

// Takes ownership of dd: d_ptr deletes it through the virtual destructor, so a subclass can pass a
// record derived from the base's.
ProxyServerBase::ProxyServerBase(ProxyServerBasePrivate &dd, QObject *parent)
    : QObject(parent)
    , d_ptr(&dd)
{
    Q_D(ProxyServerBase);
    // One core still gives 2 threads, 6 give 6 and 16 give 8; workers share these threads.
    d->threads = new ProxyServerThreadPool(qBound(2, QThread::idealThreadCount(), 8), this);
    d->pendingTimer = new QTimer(this);
    // Not started here: acceptChannel() starts it when a connection has to wait, and
    // retryPendingChannels() stops it once none is left.
    d->pendingTimer->setInterval(20);
    connect(d->pendingTimer, &QTimer::timeout, this, &ProxyServerBase::retryPendingChannels);
}

ProxyServerBase::~ProxyServerBase()
{
    Q_D(ProxyServerBase);
    d->destroying = true;
    d->stopping = true;
    // Each worker object ends its program and goes on its own thread, before the threads end.
    // A worker taken out of the pool may be deleted by its thread at any moment, so whether it
    // still exists is asked only there.
    {
        const std::lock_guard<std::recursive_mutex> lock(d->poolLock);
        d->pool.clear();
    }
    const QList<ProxyServerBasePrivate::Living> living = d->living;
    for (ProxyServerThread *thread : d->threads->threads()) {
        thread->runHere([&living, thread] {
            for (const ProxyServerBasePrivate::Living &entry : living) {
                ProxyServerProcess *p = entry.thread == thread ? entry.process.data() : nullptr;
                if (!p)
                    continue;
                // Cut the signals first, so that the finished() caused by the kill reaches no slot
                // of a server that is going away.
                p->disconnect();
                if (p->state() != QProcess::NotRunning) {
                    p->kill();
                    p->waitForFinished(3000);
                }
                delete p;
            }
        });
    }
    // No worker has claimed these descriptors, so closing them is still up to this object.
    for (const ProxyServerBasePrivate::PendingChannel &c : qAsConst(d->pendingChannels))
        ::close(int(c.descriptor));
    delete d->threads;
    d->threads = nullptr;
    if (d->channel)
        d->channel->close();
    // The check matters: QDir takes an empty path as the working directory, which would then be
    // removed with its contents.
    if (!d->channelFolder.isEmpty())
        QDir(d->channelFolder).removeRecursively();
}

// Read anew at each start, so a change reaches only workers started after it.
void ProxyServerBase::setProgram(const QString &program, const QStringList &arguments, const QString &keyArgument)
{
    Q_D(ProxyServerBase);
    d->program = program;
    d->arguments = arguments;
    d->keyArgument = keyArgument;
}

void ProxyServerBase::addGeneratedArgument(const QString &name, const QString &valueTemplate)
{
    d_func()->generatedArguments.append({name, valueTemplate});
}

void ProxyServerBase::setInitialPoolSize(int size) { d_func()->initialPoolSize = size; }
void ProxyServerBase::setAdditionalPoolSize(int size) { d_func()->additionalPoolSize = size; }
void ProxyServerBase::setAdditionalPoolArguments(const QStringList &arguments)
{
    d_func()->additionalPoolArguments = arguments;
}

QStringList ProxyServerBase::additionalPoolArguments() const
{
    return d_func()->additionalPoolArguments;
}

void ProxyServerBase::setMaxPoolSize(int size) { d_func()->maxPoolSize = size; }
void ProxyServerBase::setConnectTimeout(int msecs) { d_func()->connectTimeout = msecs; }
QString ProxyServerBase::program() const { return d_func()->program; }
QStringList ProxyServerBase::arguments() const { return d_func()->arguments; }
QString ProxyServerBase::keyArgument() const { return d_func()->keyArgument; }
QList<QStringList> ProxyServerBase::generatedArguments() const { return d_func()->generatedArguments; }
int ProxyServerBase::initialPoolSize() const { return d_func()->initialPoolSize; }
int ProxyServerBase::additionalPoolSize() const { return d_func()->additionalPoolSize; }
int ProxyServerBase::maxPoolSize() const { return d_func()->maxPoolSize; }
int ProxyServerBase::protocol() const { return ProxyChannelCodec::Protocol; }
int ProxyServerBase::connectTimeout() const { return d_func()->connectTimeout; }
QSet<int> ProxyServerBase::exitCodes() const { return d_func()->exitCodes; }
ProxyServerThreadPool *ProxyServerBase::threadPool() const { return d_func()->threads; }
bool ProxyServerBase::isStopping() const { return d_func()->stopping; }
int ProxyServerBase::failedStartCount() const { return d_func()->failedStarts.loadRelaxed(); }

QString ProxyServerBase::channelAddress() const
{
    const Q_D(ProxyServerBase);
    return d->channel ? d->channel->fullServerName() : QString();
}

// With an initial size of 3 and one counted worker this asks for 2; with 5 counted it asks for -2,
// which addProcesses() ignores.
void ProxyServerBase::fillInitialProcessPool()
{
    addProcesses(initialPoolSize() - pooledCount(), QStringList());
}

// The additional size is a number per call, not a total: each call may add that many again until
// the maximum is reached. With sizes 3 and 1000 and 998 counted workers, it asks for 2.
void ProxyServerBase::fillAdditionalProcessPool()
{
    addProcesses(qMin(additionalPoolSize(), maxPoolSize() - pooledCount()), d_func()->additionalPoolArguments);
}

// Does its work once. The channel is recorded only after listen() succeeds, so a failed attempt
// leaves it null and the next start tries again.
bool ProxyServerBase::ensureChannel()
{
    Q_D(ProxyServerBase);
    if (d->channel)
        return true;
    // Private folder, unguessable name: only this user can reach the socket, and the peer
    // check below keeps out this user's other programs.
    d->channelFolder = makePrivateTempSubdir(QStringLiteral("proxy-"));
    auto *server = new ProxyChannelServer([this](qintptr fd) { acceptChannel(fd); }, this);
    // Has to come before listen(), as the option applies to the socket when it is created.
    server->setSocketOptions(QLocalServer::UserAccessOption);
    if (d->channelFolder.isEmpty() || !server->listen(d->channelFolder + QStringLiteral("/channel"))) {
        qWarning().noquote() << "ProxyServerBase::addProcesses: no message channel:" << server->errorString();
        delete server;
        return false;
    }
    d->channel = server;
    return true;
}

// Only asks for the start: the program is launched when the worker's thread handles the event, so
// the returned object may have no pid yet. It is in the pool before the event is posted, so that
// its channel connection can find it.
ProxyServerProcess *ProxyServerBase::startProcess(const QStringList &extraArguments)
{
    Q_D(ProxyServerBase);
    ProxyServerProcess *process = createProcess();
    if (!process)
        return nullptr;
    ProxyServerThread *thread = d->threads->getFreeThread();
    thread->addProcess(process);
    {
        const std::lock_guard<std::recursive_mutex> lock(d->poolLock);
        d->pool.append(process);
    }
    // Emptied pointers stay empty, so dropping them here needs no word with their threads.
    d->living.erase(std::remove_if(d->living.begin(), d->living.end(),
                                   [](const ProxyServerBasePrivate::Living &e) { return e.process.isNull(); }),
                    d->living.end());
    d->living.append({process, thread});
    QVariantList generated;
    for (const QStringList &g : qAsConst(d->generatedArguments))
        generated.append(g);
    QCoreApplication::postEvent(process, new ProxyServerEvent(ProxyServerEvent::Start, QVariantMap{
                                                                  {QStringLiteral("program"), d->program},
                                                                  {QStringLiteral("arguments"), d->arguments + extraArguments},
                                                                  {QStringLiteral("key_argument"), d->keyArgument},
                                                                  {QStringLiteral("generated_arguments"), generated},
                                                              }));
    return process;
}

// Marking the worker after its start is early enough: its Finished event is handled on the
// server's thread, which is still busy here.
ProxyServerProcess *ProxyServerBase::addExtraProcess(const QStringList &extraArguments)
{
    Q_D(ProxyServerBase);
    if (d->stopping || !ensureChannel())
        return nullptr;
    ProxyServerProcess *process = startProcess(extraArguments);
    if (process)
        d->extra.insert(process->id());
    return process;
}

int ProxyServerBase::pooledCount() const
{
    Q_D(const ProxyServerBase);
    int n = 0;
    forEachProcess([&n, d](ProxyServerProcess *p) {
        // Adds 1 for a worker that is not extra and 0 otherwise: four workers with one extra among
        // them count as 3.
        n += !d->extra.contains(p->id());
        return true;
    });
    return n;
}

void ProxyServerBase::addProcesses(int count, const QStringList &extraArguments)
{
    Q_D(ProxyServerBase);
    if (count <= 0 || d->stopping || !ensureChannel())
        return;
    // Counted again before each start, because the caller's number may exceed the room left: 5
    // wanted with 998 of 1000 taken starts 2.
    for (int i = 0; i < count && pooledCount() < d->maxPoolSize; ++i) {
        if (!startProcess(extraArguments))
            return;
    }
}

bool ProxyServerBase::isMaxProcessCountReached() const
{
    return pooledCount() >= maxPoolSize();
}

// Extra workers are included here and in processCount(), unlike in pooledCount().
int ProxyServerBase::startingProcessCount() const
{
    int n = 0;
    forEachProcess([&n](ProxyServerProcess *p) {
        if (!p->isChannelConnected())
            ++n;
        return true;
    });
    return n;
}

int ProxyServerBase::processCount() const
{
    int n = 0;
    forEachProcess([&n](ProxyServerProcess *) {
        ++n;
        return true;
    });
    return n;
}

// A pid of 0 or less finds nothing, so workers without a running program are not matched. The lock
// is gone on return; the pointer stays good on the server's thread until the worker is taken out
// of the pool.
ProxyServerProcess *ProxyServerBase::findProcess(qint64 pid) const
{
    ProxyServerProcess *found = nullptr;
    forEachProcess([&found, pid](ProxyServerProcess *p) {
        if (p->pid() == pid && pid > 0)
            found = p;
        return !found;
    });
    return found;
}

// Unlike the pid, the id is there before the program runs and is not reused by the system.
ProxyServerProcess *ProxyServerBase::processById(quint64 id) const
{
    ProxyServerProcess *found = nullptr;
    forEachProcess([&found, id](ProxyServerProcess *p) {
        if (p->id() == id)
            found = p;
        return !found;
    });
    return found;
}

void ProxyServerBase::removeProcessFromPool(qint64 pid)
{
    Q_D(ProxyServerBase);
    QPointer<ProxyServerProcess> removed;
    {
        const std::lock_guard<std::recursive_mutex> lock(d->poolLock);
        for (int i = 0; i < d->pool.size(); ++i) {
            if (d->pool.at(i) && d->pool.at(i)->pid() == pid) {
                removed = d->pool.takeAt(i);
                break;
            }
        }
    }
    // Posted to the worker's own thread, where its QProcess has to be deleted; by then the list no
    // longer holds it.
    if (removed)
        removed->deleteLater();
}

QList<QPointer<ProxyServerProcess>> ProxyServerBase::processes() const
{
    const Q_D(ProxyServerBase);
    const std::lock_guard<std::recursive_mutex> lock(d->poolLock);
    return d->pool;
}

// The lock is recursive, so visit may itself call the other lookups. Entries whose object is gone
// are skipped.
void ProxyServerBase::forEachProcess(const std::function<bool(ProxyServerProcess *)> &visit) const
{
    const Q_D(ProxyServerBase);
    const std::lock_guard<std::recursive_mutex> lock(d->poolLock);
    for (const QPointer<ProxyServerProcess> &p : d->pool) {
        if (p && !visit(p.data()))
            return;
    }
}

void ProxyServerBase::customEvent(QEvent *event)
{
    auto *e = ProxyServerEvent::from(event);
    if (!e)
        return;
    switch (e->type()) {
    case ProxyServerEvent::Started:
        emit processStarted(e->id(), program(), e->pid());
        break;
    case ProxyServerEvent::Finished:
        processEnded(e->id(), e->pid(), e->data().value(QStringLiteral("code")).toInt(),
                     e->data().value(QStringLiteral("status")).toInt());
        break;
    default:
        break;
    }
}

// Example: a worker exiting normally with 100, one of the default stop codes, gives the pool up,
// while a crash goes on to the refill branches whatever its code.
void ProxyServerBase::processEnded(quint64 id, qint64 pid, int exitCode, int exitStatus)
{
    Q_D(ProxyServerBase);
    bool inPool = false;
    forEachProcess([&inPool, id](ProxyServerProcess *p) {
        // Overwritten at each visit, but the walk stops at the first match, so the last value is
        // the answer. It has to be taken before the removal below, after which every worker would
        // look retired.
        inPool = p->id() == id;
        return !inPool;
    });
    // Removal precedes the refill so that the count is right: of 3 workers one ends, 2 remain and
    // one is started. Left in the list, it would still count and nothing would start.
    removeProcessFromPool(pid);
    d->extra.remove(id);
    // A worker retired on purpose (replaced, stopped) decides nothing about the pool.
    if (inPool && !d->destroying) {
        if (exitStatus == QProcess::NormalExit && d->exitCodes.contains(exitCode)) {
            giveUp(exitCode);
        } else if (d->consecutiveFailedStarts.loadRelaxed() >= MaxConsecutiveFailedStarts) {
            qWarning().noquote() << "ProxyServerBase::processEnded:" << d->program << "failed to start"
                                 << MaxConsecutiveFailedStarts << "times in a row; the pool is not refilled";
            // Posted only once no worker is left; while others, extra ones included, are in the
            // pool, nothing is sent.
            if (processCount() == 0)
                QCoreApplication::postEvent(this, new ProxyServerEvent(ProxyServerEvent::Discard));
        } else {
            fillInitialProcessPool();
        }
    }
    emit processFinished(id, pid);
}

void ProxyServerBase::setStopping()
{
    d_func()->stopping = true;
}

void ProxyServerBase::setDestroying()
{
    d_func()->destroying = true;
}

// The first code wins: giveUp(100) followed by giveUp(101) emits stopped(100) alone. Setting
// stopping makes addProcesses() and addExtraProcess() start nothing more.
void ProxyServerBase::giveUp(int code)
{
    Q_D(ProxyServerBase);
    d->stopping = true;
    if (d->gaveUp)
        return;
    d->gaveUp = true;
    emit stopped(code);
}

void ProxyServerBase::endAllProcesses()
{
    Q_D(ProxyServerBase);
    QList<QPointer<ProxyServerProcess>> taken;
    {
        const std::lock_guard<std::recursive_mutex> lock(d->poolLock);
        // Emptying the pool in one step makes each of these workers count as retired, so their
        // ends cause no refill. The living list still holds them for the destructor.
        taken.swap(d->pool);
    }
    for (const QPointer<ProxyServerProcess> &p : qAsConst(taken)) {
        if (!p)
            continue;
        ProxyServerThread::postTo(p.data(), [](ProxyServerProcess *process) {
            const QPointer<ProxyServerProcess> p(process);
            p->sendMessage({{QStringLiteral("Action"), QStringLiteral("Quit")}});
            p->setProxyState(ProxyServerProcess::StateWaitingForShutdown);
            // The worker may end and be deleted within the 5 seconds, hence the guarded pointer.
            QTimer::singleShot(5000, p.data(), [p] {
                if (p && p->state() != QProcess::NotRunning)
                    p->kill();
            });
            QObject::connect(p.data(), qOverload<int, QProcess::ExitStatus>(&QProcess::finished), p.data(),
                             &QObject::deleteLater);
            // A program that is not running emits no finished(), so the connection above would
            // never delete its object.
            if (p->state() == QProcess::NotRunning)
                p->deleteLater();
        });
    }
}

// Three outcomes: a listed worker whose claim succeeds gets the descriptor on its own thread and
// owns it from then on; an unlisted pid waits; an unreadable pid or a failed claim is closed.
void ProxyServerBase::acceptChannel(qintptr descriptor)
{
    Q_D(ProxyServerBase);
    const qint64 pid = peerPid(descriptor);
    ProxyServerProcess *process = pid > 0 ? findProcess(pid) : nullptr;
    if (process && process->claimChannel()) {
        ProxyServerThread::postTo(process, [descriptor](ProxyServerProcess *p) { p->attachChannel(descriptor); });
        return;
    }
    if (!process && pid > 0) {
        d->pendingChannels.append({descriptor, pid, QElapsedTimer()});
        d->pendingChannels.last().since.start();
        d->pendingTimer->start();
        return;
    }
    qWarning().noquote() << "ProxyServerBase::acceptChannel: refused a channel connection from pid" << pid;
    ::close(int(descriptor));
}

void ProxyServerBase::retryPendingChannels()
{
    Q_D(ProxyServerBase);
    // Backwards, so that removing entry i does not shift those still to be looked at. The entry is
    // copied because it is used after its removal.
    for (int i = d->pendingChannels.size() - 1; i >= 0; --i) {
        const ProxyServerBasePrivate::PendingChannel c = d->pendingChannels.at(i);
        ProxyServerProcess *process = findProcess(c.pid);
        if (process && process->claimChannel()) {
            d->pendingChannels.removeAt(i);
            const qintptr fd = c.descriptor;
            ProxyServerThread::postTo(process, [fd](ProxyServerProcess *p) { p->attachChannel(fd); });
        } else if (process || c.since.elapsed() > PendingChannelMsecs) {
            d->pendingChannels.removeAt(i);
            qWarning().noquote() << "ProxyServerBase::acceptChannel: refused a channel connection from pid" << c.pid;
            ::close(int(c.descriptor));
        }
    }
    if (d->pendingChannels.isEmpty())
        d->pendingTimer->stop();
}

// The first counter is a running total, the second a streak that noteConnected() clears: four
// failures, a connection and another failure leave 5 and 1. Only the streak stops refills.
void ProxyServerBase::noteFailedStart()
{
    Q_D(ProxyServerBase);
    d->failedStarts.ref();
    d->consecutiveFailedStarts.ref();
}

void ProxyServerBase::noteConnected()
{
    d_func()->consecutiveFailedStarts.storeRelaxed(0);
}
