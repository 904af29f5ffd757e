// Entry point of the scheduler service program.
#include "schedulerservice.h"
#include "servicemain.h"

int main(int argc, char **argv)
{
    ServiceMainOptions entry;
    entry.startLine = "quvschedulerservice start";
    entry.parseFailureText = "Failed to parse command line arguments!";
    entry.parseFailureCode = 1;
    // The options are filled before this call because it takes them as its last argument; what it
    // returns becomes the exit code.
    return serviceMain<SchedulerService>(argc, argv, QStringLiteral("Quv Zarn Scheduler Service"),
                                         QStringLiteral("quvschedulerservice.log"), entry);
}
