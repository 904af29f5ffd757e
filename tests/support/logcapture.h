#ifndef QUV_LOGCAPTURE_H
#define QUV_LOGCAPTURE_H

#include <QString>
#include <QStringList>
#include <QtGlobal>

// Collects every log line of the process while it lives (the lines still reach the previous
// handler), so a test can look for what must and what must never be logged.
namespace QuvTest {

class LogCapture
{
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    QStringList lines() const;
    QString all() const { return lines().join(QLatin1Char('\n')); }
    bool contains(const QString &text) const { return all().contains(text); }
    void clear();

private:
    QtMessageHandler m_previous = nullptr;
};

} // namespace QuvTest

#endif
