/*
 * Keeps one session pointer and a hash of users by id in a function-local static; every access
 * takes its one mutex.
 */
#include "usersbuffer.h"

#include "csessionbase.h"

#include <QHash>
#include <QMutex>
#include <QMutexLocker>
#include <QPointer>

namespace {

struct Buffer
{
    QMutex mutex;
    // Turns null by itself when the session object is destroyed, so session() may return null.
    QPointer<CSessionBase> session;
    QHash<QString, CUserEx> users;
};

Buffer &buffer()
{
    static Buffer b;
    return b;
}

} // namespace

void UsersBuffer::init(CSessionBase *session)
{
    Buffer &b = buffer();
    QMutexLocker lock(&b.mutex);
    b.session = session;
    b.users.clear();
}

CSessionBase *UsersBuffer::session()
{
    Buffer &b = buffer();
    QMutexLocker lock(&b.mutex);
    return b.session;
}

void UsersBuffer::addUser(const CUserEx &user)
{
    Buffer &b = buffer();
    QMutexLocker lock(&b.mutex);
    // A user already buffered under the same id is replaced.
    b.users.insert(user.id(), user);
}

CUserEx UsersBuffer::user(const QString &id)
{
    Buffer &b = buffer();
    QMutexLocker lock(&b.mutex);
    return b.users.value(id);
}

void UsersBuffer::clear()
{
    Buffer &b = buffer();
    QMutexLocker lock(&b.mutex);
    b.users.clear();
}
