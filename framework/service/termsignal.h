#ifndef QUV_TERMSIGNAL_H
#define QUV_TERMSIGNAL_H

#include <QObject>

#include <functional>

class QSocketNotifier;

// SIGTERM as a call on the event loop, for a run in which nothing else takes the signal: the
// daemon start installs its own handler, a foreground run has none, and a supervisor that ends
// a foreground scheduler would otherwise leave its children and rows behind.
class TermSignal : public QObject
{
    Q_OBJECT
public:
    // Takes SIGTERM only while it has its default action; null when something else handles it
    // or the pipe cannot be made.
    static TermSignal *installIfUnhandled(const std::function<void()> &onSignal, QObject *parent);
    // For a foreground run without a stop of its own on SIGTERM: the signal still ends the
    // process as its default does, but removes the file at `path` (the control socket) first.
    // Only while SIGTERM has its default action; installIfUnhandled replaces it.
    static void removeOnTerm(const QByteArray &path);
    // Takes the removal back, once the file is gone by the ordinary way.
    static void keepOnTerm();
    ~TermSignal() override;

private:
    TermSignal(int readFd, const std::function<void()> &onSignal, QObject *parent);

    QSocketNotifier *m_notifier;
    std::function<void()> m_onSignal;
};

#endif
