#ifndef MOBILESERVICE_H
#define MOBILESERVICE_H

#include <QObject>

// The mobile service object: it builds the gateway as its child and drives its start. What it
// reads from its settings and the database is the service program's.
class MobileService : public QObject
{
    Q_OBJECT
public:
    explicit MobileService(QObject *parent = nullptr);
};

#endif
