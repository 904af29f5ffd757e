// Entry point of the SQL queue service program.
#include "servicemain.h"
#include "sqlqueueservice.h"

int main(int argc, char **argv)
{
    ServiceMainOptions entry;
    entry.parseFailureCode = 1;
    return serviceMain<SqlQueueService>(argc, argv, QStringLiteral("Quv Zarn Sql Queue Service"),
                                        QStringLiteral("quvsqlqueueservice.log"), entry);
}
