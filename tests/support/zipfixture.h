#ifndef QUV_TEST_ZIPFIXTURE_H
#define QUV_TEST_ZIPFIXTURE_H

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

namespace QuvTest {

// Entries of an archive in the order they are written: name, content.
using ZipEntries = QList<QPair<QString, QByteArray>>;

// A real zip archive of the entries, made in memory; empty when it could not be made.
QByteArray makeZip(const ZipEntries &entries);

} // namespace QuvTest

#endif
