#ifndef QUV_QUVSERVICECONTROLLER_P_H
#define QUV_QUVSERVICECONTROLLER_P_H

#include <QByteArray>
#include <QString>

class QUVServiceController;

class QUVServiceControllerPrivate
{
public:
    // Runs "systemctl <command> <unit>"; true when it ran to its end, whatever its exit code.
    bool systemctl(const QString &command) const;
    // What "systemctl status <unit>" wrote to standard output; empty when it did not run.
    QByteArray systemctlStatus() const;
    bool daemonReload() const;

    // The first line of the status output that begins with `prefix`, trimmed.
    QString statusLine(const QString &prefix) const;

    QString unitName() const { return serviceId + QStringLiteral(".service"); }

    QUVServiceController *q_ptr = nullptr;
    QString serviceId;
};

#endif
