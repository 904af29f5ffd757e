#ifndef QUV_USERSBUFFER_H
#define QUV_USERSBUFFER_H

#include "cuserex.h"

#include <QList>

class CSessionBase;

// The process-wide buffer of users read through the application's session, so that user
// look-ups of one run read each user once.
class UsersBuffer
{
public:
    UsersBuffer() = delete;

    static void init(CSessionBase *session);
    static CSessionBase *session();
    static void addUser(const CUserEx &user);
    // The buffered user of that id, a null user (empty id) when none is buffered.
    static CUserEx user(const QString &id);
    static void clear();
};

#endif
