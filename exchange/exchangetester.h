#ifndef QUV_EXCHANGETESTER_H
#define QUV_EXCHANGETESTER_H

#include <QFutureWatcher>
#include <QList>
#include <QObject>

class QTimer;

// A periodic self-test of the listening exchange ports: every interval (30 minutes) each port
// added is probed once, in the order added, one probe at a time; a probe that fails raises
// failed and ends the test for good.
class ExchangeTester : public QObject
{
    Q_OBJECT
public:
    static constexpr int DefaultInterval = 1800000;

    explicit ExchangeTester(QObject *parent = nullptr);
    ~ExchangeTester() override;

    void addPort(int port);
    // The wait between two cycles; tests shorten it.
    void setInterval(int msecs);
    int interval() const;
    bool isWaiting() const;
    // The ports probed so far, in order (every cycle appends).
    QList<int> checkedPorts() const { return m_checked; }

signals:
    void failed();

public slots:
    void startCheck();
    void nextCheck();
    void handleFinished();

private:
    // The ports of one cycle, as they were when the last port was added.
    struct Iteration
    {
        QList<int> ports;
        int position = -1;
    };

    QTimer *m_timer;
    QFutureWatcher<bool> *m_watcher;
    QList<int> m_ports;
    Iteration *m_portIterator = nullptr;
    QList<int> m_checked;
};

// One HTTP probe of a local port: GET / on 127.0.0.1; true only for an answer with status 200.
bool checkPort(int port);

#endif
