#ifndef QUV_QTSERVICESOCKET_H
#define QUV_QTSERVICESOCKET_H

#include <QByteArray>
#include <QString>

// Path rule and client exchange of a daemon's per-user control socket.

// "/var/tmp/" + encodeName(serviceName) + "." + login name of the real user. Each user gets a
// socket of his own, so the command-line actions of one user reach only that user's daemon.
QString socketPath(const QString &serviceName);

// The name lower-cased and reduced to the letters a-z and the digits. With allowUpperCase the
// capitals are admitted too, which after lower-casing changes nothing.
QString encodeName(const QString &name, bool allowUpperCase = false);

// Sends one command line to the control socket of the service and waits up to 1000 ms for the
// answer; true exactly when the daemon answered "true".
bool sendCmd(const QString &serviceName, const QString &command);
// The same exchange, giving the answer as it came; empty when nobody of ours answers.
QByteArray queryCmd(const QString &serviceName, const QString &command);

#endif
