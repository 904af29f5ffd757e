// A service on the process layer alone, whose entry hands its command line to the layer's own
// dispatcher, so that its switches are tried on a real process. What happens to the service is
// appended to the file QUV_LAYERSERVICE_TRACE names.
#include "qtservicebase.h"

#include <QCoreApplication>
#include <QFile>

namespace {

void trace(const QByteArray &line)
{
    QFile file(qEnvironmentVariable("QUV_LAYERSERVICE_TRACE"));
    if (file.open(QIODevice::WriteOnly | QIODevice::Append))
        file.write(line + '\n');
}

class LayerService : public QtServiceBase
{
public:
    LayerService(int argc, char **argv)
        : QtServiceBase(argc, argv, QStringLiteral("Quv Layer Test Service"))
    {
        setServiceDescription(QStringLiteral("Runs the layer's switches in its tests."));
    }

protected:
    void start() override
    {
        trace("start " + QCoreApplication::arguments().join(QLatin1Char(' ')).toLocal8Bit());
    }
    void stop() override { trace("stop"); }
    void processCommand(int code) override { trace("command " + QByteArray::number(code)); }
    // The application lives as long as the process, as a service's does.
    void createApplication(int &argc, char **argv) override { new QCoreApplication(argc, argv); }
    int executeApplication() override { return QCoreApplication::exec(); }
};

} // namespace

int main(int argc, char **argv)
{
    LayerService service(argc, argv);
    return service.exec();
}
