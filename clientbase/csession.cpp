#include "csession.h"

#include "ccriteria.h"
#include "cobjectlight.h"
#include "databaseentry.h"

#include <QtDebug>

CSession::CSession(QObject *parent) : CSessionBase(parent) {}

CSession::~CSession() = default;

bool CSession::getDatabaseEntry(CObjectLight *entry, const CCriteria &condition)
{
    if (!entry || !isConnected())
        return false;
    bool failed = false;
    const bool found = DatabaseEntry::findEntry(database(), entry, condition, &failed);
    if (!found && !DatabaseEntry::lastError().isEmpty())
        setLastError(DatabaseEntry::lastError(), QStringLiteral("CSession::getDatabaseEntry"));
    return found;
}

bool CSession::checkConnection()
{
    if (isConnected())
        return true;
    qDebug() << "CSession::checkConnection: reconnecting";
    return dbConnect();
}

bool CSession::usesDatabaseProxy() const
{
    return isUsingProxy();
}
