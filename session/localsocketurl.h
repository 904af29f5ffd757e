#ifndef QUV_LOCALSOCKETURL_H
#define QUV_LOCALSOCKETURL_H

#include <QSqlDatabase>
#include <QUrl>

// The database URL a helper process on this machine logs in with. A login over TCP with a
// password check costs the helper several times what the same login costs over the server's
// Unix socket, and a restore starts hundreds of helpers. So when the session's connection goes
// to the loopback address, the server says where its socket is (its own setting, never a
// guessed path), and a login through that socket reaches the very server of the session (the
// same port and the same start time), the URL names the socket's folder as the driver's "host"
// option; otherwise, and for every other kind of database, the URL stays as it is.
namespace LocalSocketUrl {

QUrl forHelper(QSqlDatabase db, const QUrl &url);

// The socket folder a server reports (its unix_socket_directories setting): the first absolute
// one whose name the driver's option text carries unchanged; empty when there is none.
QString socketFolder(const QString &setting);

} // namespace LocalSocketUrl

#endif
