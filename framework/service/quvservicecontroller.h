#ifndef QUV_QUVSERVICECONTROLLER_H
#define QUV_QUVSERVICECONTROLLER_H

#include "qtservicecontroller.h"

#include <QObject>
#include <QString>

class QUVServiceControllerPrivate;

// Controls a service's systemd unit (service id + ".service") by running systemctl. All calls
// block their caller until systemctl has answered.
class QUVServiceController : public QObject, public QtServiceController
{
    Q_OBJECT
public:
    QUVServiceController(const QString &serviceName, const QString &serviceId, QObject *parent = nullptr);
    ~QUVServiceController() override;

    // The unit file that install writes and uninstall removes.
    static QString unitFilePath(const QString &serviceId);

    // systemd reports the unit as loaded.
    bool isInstalled() const override;
    // systemd reports the unit as active.
    bool isRunning() const override;
    // Removes the unit file and reloads systemd; the unit is not stopped first. On failure
    // lastError names the file and the reason, or the reload that did not run.
    bool uninstall() override;
    // Starts the unit; true when it is active one second later.
    bool start() override;
    // Stops the unit; true when it is no longer active one second later.
    bool stop() override;

private:
    QUVServiceControllerPrivate *d_ptr;
};

#endif
