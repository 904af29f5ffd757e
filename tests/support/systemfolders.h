#ifndef QUV_SYSTEMFOLDERS_H
#define QUV_SYSTEMFOLDERS_H

#include <QString>
#include <QStringList>

// Gives the test process (and every program it starts) a private mount namespace in which the
// fixed system folders that installs and daemons write are empty temporary file systems, so
// that a test can run the real programs and leave the machine as it was. Needs root.
namespace QuvTest {

// The folders that are replaced: "/etc/quvzarn", "/usr/lib/systemd/system", "/var/tmp" and the
// folder of system-scope Qt settings.
QStringList privateSystemFolders();

// Enters the private namespace (once per process) and lays a fresh, empty file system over
// each folder; call again to start the next test from empty folders. False with a reason when
// the process may not do this (not root, no mount rights).
bool resetPrivateSystemFolders(QString *error);

} // namespace QuvTest

#endif
