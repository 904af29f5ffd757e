#ifndef QUV_APPDATADIR_H
#define QUV_APPDATADIR_H

#include <QString>

// The folder where a program keeps the data it builds up while it runs. Nothing is created;
// callers create what they need below it.
QString appDataDir();

#endif
