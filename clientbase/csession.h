#ifndef QUV_CSESSION_H
#define QUV_CSESSION_H

#include "csessionbase.h"

class CCriteria;
class CObjectLight;

// The client's database session: the service session with the row and connection helpers
// that the client programs use.
class CSession : public CSessionBase
{
    Q_OBJECT
public:
    explicit CSession(QObject *parent = nullptr);
    ~CSession() override;

    // Fills the row from the first row of its table meeting the condition (values bound);
    // true when a row was read.
    bool getDatabaseEntry(CObjectLight *entry, const CCriteria &condition);
    // True when the session is connected, after one attempt to reopen a lost connection.
    bool checkConnection();
    // Whether the connection goes through the database proxy.
    bool usesDatabaseProxy() const;
};

#endif
