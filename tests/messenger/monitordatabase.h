#ifndef QUV_MONITORDATABASE_H
#define QUV_MONITORDATABASE_H

// A layer connection to a fixture's database holding the mail monitor table the service
// declares, as the processor gets it from the service.

#include "database.h"
#include "databasedriver.h"
#include "databasedriverfactory.h"
#include "dbfixture.h"
#include "messengerservice.h"

#include <QScopedPointer>

namespace QuvTest {

inline bool openMonitorDatabase(const DbFixture &fixture, QSqlDatabase *db, QScopedPointer<DatabaseDriver> *driver)
{
    bool ok = false;
    *db = Database::open(fixture.url(), &ok);
    if (!ok)
        return false;
    driver->reset(DatabaseDriverFactory::createDriver(fixture.engine()));
    return *driver && (*driver)->updateTable(*db, MessengerService::mailMonitorTable(), false);
}

} // namespace QuvTest

#endif
