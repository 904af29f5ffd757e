// Entry point of the messenger service program.
#include "messengerservice.h"
#include "servicemain.h"

int main(int argc, char **argv)
{
    return serviceMain<MessengerService>(argc, argv, QStringLiteral("Quv Zarn Messenger Service"),
                                         QStringLiteral("quvmessengerservice.log"));
}
