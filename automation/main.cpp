// Entry point of the automation program.
#include "automationresources.h"
#include "automationrun.h"
#include "os.h"

#include <QByteArray>

int main(int argc, char **argv)
{
    OS::prepareDateTimes();
    // A GUI application aborts without a display; servers have none.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    registerAutomationResources();
    const int code = automationMain(argc, argv);
    unregisterAutomationResources();
    return code;
}
