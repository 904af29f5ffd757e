// Entry point of the automation program.
#include "automationrun.h"

#include <QByteArray>

int main(int argc, char **argv)
{
    // A GUI application aborts without a display; servers have none.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    return automationMain(argc, argv);
}
