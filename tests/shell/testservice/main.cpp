// Entry point of the test service program: the shared service entry point over the test service.
#include "servicemain.h"
#include "shelltestservice.h"

int main(int argc, char **argv)
{
    return serviceMain<ShellTestService>(argc, argv, QStringLiteral("Quv Zarn Messenger Service"),
                                         QStringLiteral("quvmessengerservice.log"));
}
