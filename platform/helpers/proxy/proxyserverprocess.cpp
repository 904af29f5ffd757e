#include "proxyserverprocess.h"

#include "proxyserverbase.h"
#include "proxyserverbase_p.h"
#include "proxyserverevent.h"
#include "qhttprequestheader.h"
#include "socketstream.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDebug>
#include <QTimerEvent>

namespace {

int stateFromText(const QString &state)
{
    if (state == QLatin1String("Ready"))
        return ProxyServerProcess::StateReady;
    if (state == QLatin1String("Working"))
        return ProxyServerProcess::StateWorking;
    if (state == QLatin1String("Stopped"))
        return ProxyServerProcess::StateStopped;
    return 0;
}

} // namespace

ProxyServerProcess::ProxyServerProcess(ProxyServerBase *server, QObject *parent)
    : QProcess(parent)
    , m_server(server)
{
    // The workers' own output goes where ours goes; a pipe nobody reads would stall them.
    setProcessChannelMode(QProcess::ForwardedChannels);
    connect(this, &QProcess::errorOccurred, this, &ProxyServerProcess::slotProcessError);
    connect(this, qOverload<int, QProcess::ExitStatus>(&QProcess::finished), this,
            &ProxyServerProcess::slotProcessFinished);
    connect(this, &QProcess::started, this, [this] {
        postToServer(new ProxyServerEvent(ProxyServerEvent::Started, id(), pid()));
    });
}

ProxyServerProcess::~ProxyServerProcess()
{
    if (state() != QProcess::NotRunning) {
        disconnect(this, nullptr, this, nullptr);
        kill();
        waitForFinished(3000);
    }
}

ProxyServerBase *ProxyServerProcess::server() const
{
    return m_server;
}

quint64 ProxyServerProcess::id() const
{
    return quint64(quintptr(this));
}

QString ProxyServerProcess::expandTemplate(const QString &text)
{
    QString out = text;
    // Spelled by hand: workers start on the pool's threads at once, and a format string goes
    // through the system locale, whose first use from several threads at a time gave an empty
    // stamp (workers then shared one log file).
    const QDateTime now = QDateTime::currentDateTime();
    const QDate day = now.date();
    const QTime time = now.time();
    out.replace(QLatin1String("$TIMESTAMP"),
                QString::asprintf("%04d%02d%02d%02d%02d%02d%03d", day.year(), day.month(), day.day(), time.hour(),
                                  time.minute(), time.second(), time.msec()));
    out.replace(QLatin1String("$PID"), QString::number(QCoreApplication::applicationPid()));
    return out;
}

void ProxyServerProcess::start(const QString &program, const QStringList &arguments, const QString &keyArgument,
                               const QList<QStringList> &generatedArguments)
{
    QStringList args = arguments;
    if (!keyArgument.isEmpty())
        args << keyArgument << m_server->channelAddress();
    for (const QStringList &g : generatedArguments) {
        if (g.size() == 2)
            args << g.at(0) << expandTemplate(g.at(1));
    }
    m_state.storeRelaxed(StateStarting);
    QProcess::start(program, args);
    m_pid.storeRelease(processId());
    if (m_server->connectTimeout() > 0)
        m_connectTimer.start(m_server->connectTimeout(), this);
}

int ProxyServerProcess::proxyState() const
{
    return m_state.loadAcquire();
}

void ProxyServerProcess::setProxyState(int state)
{
    setProxyStateInternal(state);
}

void ProxyServerProcess::setProxyStateInternal(int state)
{
    if (m_state.fetchAndStoreOrdered(state) == state)
        return;
    postToServer(new ProxyServerEvent(ProxyServerEvent::StateChanged, id(), pid(),
                                      QVariantMap{{QStringLiteral("state"), state}}));
}

bool ProxyServerProcess::isReady() const
{
    return proxyState() == StateReady;
}

int ProxyServerProcess::count() const
{
    return m_count.loadRelaxed();
}

void ProxyServerProcess::countServed()
{
    m_count.ref();
}

qint64 ProxyServerProcess::pid() const
{
    return m_pid.loadAcquire();
}

bool ProxyServerProcess::isChannelConnected() const
{
    return m_connected.loadAcquire();
}

QString ProxyServerProcess::createRequestId()
{
    // Once per call: the pool's pid is asked of the system only once, and the prefix is made
    // once per worker program, not of three numbers and two joins per call.
    static const QString pool = QString::number(QCoreApplication::applicationPid()) + QLatin1Char('_');
    const qint64 worker = pid();
    if (worker != m_requestIdPid) {
        m_requestIdPrefix = pool + QString::number(worker) + QLatin1Char('_');
        m_requestIdPid = worker;
    }
    return m_requestIdPrefix + QString::number(m_requestCounter.fetchAndAddRelaxed(1) + 1);
}

QString ProxyServerProcess::newProcessRequest(const QByteArray &header, const QByteArray &body)
{
    return newProcessRequest(QHttpRequestHeader(QString::fromUtf8(header)), body);
}

QString ProxyServerProcess::newProcessRequest(const QHttpRequestHeader &header, const QByteArray &body)
{
    const QString requestId = createRequestId();
    if (m_frame.capacity() == 0)
        m_frame.reserve(4096);
    ProxyChannelCodec::encodeCall(&m_frame, requestId.toLatin1(), header, body);
    writeFrame(m_frame);
    // A large body's room is not kept for the calls after it.
    if (m_frame.capacity() > 64 * 1024)
        m_frame = QByteArray();
    return requestId;
}

void ProxyServerProcess::newProcessMessage(const QByteArray &frame)
{
    takeFrame(frame.constData(), frame.size());
}

void ProxyServerProcess::takeFrame(const char *frame, int size)
{
    const char kind = ProxyChannelCodec::kindOf(frame, size);
    if (kind == ProxyChannelCodec::KindAnswer) {
        ProxyHttpMessage answer;
        if (!ProxyChannelCodec::decodeHttp(frame, size, &answer)) {
            dropChannel(QStringLiteral("an answer that does not decode"));
            return;
        }
        handleProcessAnswer(answer);
        return;
    }
    QVariantMap header;
    QByteArray payload;
    if (!ProxyChannelCodec::decode(frame, size, &header, &payload)) {
        dropChannel(QStringLiteral("a message that does not decode"));
        return;
    }
    handleProcessMessage(header, payload);
}

void ProxyServerProcess::handleProcessAnswer(const ProxyHttpMessage &)
{
}

void ProxyServerProcess::slotProcessError(QProcess::ProcessError error)
{
    if (error != QProcess::FailedToStart)
        return;
    qWarning().noquote() << "ProxyServerProcess::slotProcessError: cannot start" << program() << errorString();
    m_connectTimer.stop();
    m_server->noteFailedStart();
    // No finished signal follows a start that failed, so its end is reported here.
    postToServer(new ProxyServerEvent(ProxyServerEvent::Finished, id(), pid(),
                                      QVariantMap{{QStringLiteral("code"), -1},
                                                  {QStringLiteral("status"), int(QProcess::CrashExit)}}));
}

void ProxyServerProcess::slotProcessFinished(int exitCode, QProcess::ExitStatus exitStatus)
{
    m_connectTimer.stop();
    m_state.storeRelease(StateStopped);
    if (m_channel)
        m_channel->abort();
    postToServer(new ProxyServerEvent(ProxyServerEvent::Finished, id(), pid(),
                                      QVariantMap{{QStringLiteral("code"), exitCode},
                                                  {QStringLiteral("status"), int(exitStatus)}}));
}

void ProxyServerProcess::handleProcessMessage(const QVariantMap &header, const QByteArray &)
{
    if (header.value(QStringLiteral("Action")).toString() == QLatin1String("StateChange")) {
        const int state = stateFromText(header.value(QStringLiteral("State")).toString());
        if (state)
            setProxyStateInternal(state);
    }
}

bool ProxyServerProcess::sendMessage(const QVariantMap &header, const QByteArray &payload)
{
    if (!m_channel || !m_channel->isConnected())
        return false;
    return writeFrame(ProxyChannelCodec::encode(header, payload));
}

bool ProxyServerProcess::writeFrame(const QByteArray &frame)
{
    if (!m_channel || !m_channel->isConnected())
        return false;
    if (m_holding > 0) {
        m_held.append(frame);
        // A batch of large calls is not gathered whole before the first of it leaves.
        if (m_held.size() < 64 * 1024)
            return true;
        const QByteArray held = m_held;
        m_held.clear();
        m_channel->write(held.constData(), held.size());
        countKept();
        return m_channel->isOpen();
    }
    m_channel->write(frame.constData(), frame.size());
    countKept();
    return m_channel->isOpen();
}

void ProxyServerProcess::holdFrames()
{
    // Reserved room survives the batch's end (an emptied array would give it back).
    if (m_held.capacity() == 0)
        m_held.reserve(4096);
    ++m_holding;
}

void ProxyServerProcess::sendHeldFrames()
{
    if (m_holding == 0 || --m_holding > 0 || m_held.isEmpty())
        return;
    if (m_channel && m_channel->isConnected()) {
        m_channel->write(m_held.constData(), m_held.size());
        countKept();
    }
    // The room is kept for the next batch unless a large one grew it.
    if (m_held.capacity() > 64 * 1024)
        m_held = QByteArray();
    else
        m_held.resize(0);
}

void ProxyServerProcess::countKept()
{
    const qint64 kept = m_channel ? m_channel->bytesToWrite() : 0;
    if (kept == m_channelKept)
        return;
    m_toWorker.fetchAndAddOrdered(kept - m_channelKept);
    m_channelKept = kept;
}

void ProxyServerProcess::bytesToWorkerChanged(qint64)
{
}

void ProxyServerProcess::customEvent(QEvent *event)
{
    auto *e = ProxyServerEvent::from(event);
    if (!e) {
        QProcess::customEvent(event);
        return;
    }
    switch (e->type()) {
    case ProxyServerEvent::Start: {
        const QVariantMap m = e->data();
        QList<QStringList> generated;
        for (const QVariant &g : m.value(QStringLiteral("generated_arguments")).toList())
            generated.append(g.toStringList());
        start(m.value(QStringLiteral("program")).toString(), m.value(QStringLiteral("arguments")).toStringList(),
              m.value(QStringLiteral("key_argument")).toString(), generated);
        break;
    }
    case ProxyServerEvent::Message: {
        sendMessage(e->data().value(QStringLiteral("header")).toMap(), e->data().value(QStringLiteral("data")).toByteArray());
        // What the server counted before posting is in the channel's count now.
        const qint64 counted = e->data().value(QStringLiteral("counted")).toLongLong();
        if (counted > 0)
            m_toWorker.fetchAndSubOrdered(counted);
        bytesToWorkerChanged(m_toWorker.loadAcquire());
        break;
    }
    default:
        break;
    }
}

void ProxyServerProcess::timerEvent(QTimerEvent *event)
{
    if (event->timerId() != m_connectTimer.timerId()) {
        QProcess::timerEvent(event);
        return;
    }
    m_connectTimer.stop();
    if (isChannelConnected())
        return;
    qWarning().noquote() << "ProxyServerProcess: worker" << pid() << "did not connect its channel within"
                         << m_server->connectTimeout() << "ms; ended as a failed start";
    m_server->noteFailedStart();
    kill();
}

void ProxyServerProcess::postToServer(ProxyServerEvent *event)
{
    if (m_server && !m_server->d_func()->destroying)
        QCoreApplication::postEvent(m_server, event);
    else
        delete event;
}

void ProxyServerProcess::handBackSocket(QObject *socket, const QString &key)
{
    postToServer(new ProxyServerEvent(ProxyServerEvent::SocketHandedBack, id(), pid(),
                                      QVariantMap{{QStringLiteral("socket"), QVariant::fromValue(socket)},
                                                  {QStringLiteral("key"), key}}));
}

bool ProxyServerProcess::claimChannel()
{
    return m_claimed.testAndSetOrdered(0, 1);
}

void ProxyServerProcess::attachChannel(qintptr descriptor)
{
    const auto tookBytes = [this] {
        countKept();
        bytesToWorkerChanged(m_toWorker.loadAcquire());
    };
    // Bytes it could not send are no longer on their way.
    const auto ended = [this] { countKept(); };
    m_channel.reset(new SocketStream(descriptor, this, [this] { readChannel(); }, tookBytes, ended));
    if (!m_channel->isOpen())
        return;
    m_connectTimer.stop();
    m_connected.storeRelease(1);
    m_server->noteConnected();
}

void ProxyServerProcess::readChannel()
{
    if (!m_channel)
        return;
    // Bytes that came before the worker's end are taken as they would have been without it.
    // What is left after one read's limit waits for the next wake-up, so that a worker sending
    // a large body does not keep the thread's other workers waiting.
    if (m_channel->isOpen())
        m_codec.readFrom(m_channel.get());
    const char *frame;
    int size;
    while (m_codec.next(&frame, &size))
        takeFrame(frame, size);
    if (m_codec.hasError())
        dropChannel(QStringLiteral("a message over %1 bytes").arg(ProxyChannelCodec::MaxMessageSize));
}

void ProxyServerProcess::dropChannel(const QString &why)
{
    qWarning().noquote() << "ProxyServerProcess: closing the channel of worker" << pid() << "after" << why;
    if (m_channel)
        m_channel->abort();
    // Nothing more of this channel is taken, not even messages read with the one refused.
    m_codec = ProxyChannelCodec();
}
