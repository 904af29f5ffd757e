// Entry point of the automation program.
#include "automationresources.h"
#include "automationrun.h"

#include <QByteArray>

int main(int argc, char **argv)
{
    // A GUI application aborts without a display; servers have none.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    registerAutomationResources();
    const int code = automationMain(argc, argv);
    unregisterAutomationResources();
    return code;
}
