// Fuzz target over the command and result document readers: whatever a reader accepts must be
// written again as a document that reads back to the same document, a command document that
// the plain reader takes must be one that Qt's reader takes and reads the same way, values of
// the registered record types included, and a command read from a file must come out as the
// same bytes read from memory.
#include "cdocumentaction.h"
#include "cnotificationlist.h"
#include "cplugincommand.h"
#include "cpluginresult.h"
#include "localizedstring.h"
#include "messengeruserinfolist.h"
#include "plainxml.h"

#include <QFile>
#include <QTemporaryDir>
#include <QXmlStreamReader>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

template<typename Document>
void checkRewrite(const QByteArray &bytes)
{
    Document first;
    if (!first.deserialize(bytes))
        return;
    const QByteArray written = first.serialize();
    Document second;
    if (!second.deserialize(written) || second.serialize() != written) {
        std::fprintf(stderr, "rewritten document does not read back:\n%s\n", written.constData());
        std::abort();
    }
}

void checkPlainReader(const QByteArray &bytes)
{
    CPluginCommand byPlain;
    PlainXmlReader plain(bytes);
    if (!plain.readNextStartElement() || !byPlain.process(plain))
        return;
    CPluginCommand byQt;
    QXmlStreamReader qt(bytes);
    if (!qt.readNextStartElement() || !byQt.process(qt)) {
        std::fprintf(stderr, "the plain reader took a document that Qt's reader refuses: %s\n",
                     qPrintable(qt.errorString()));
        std::abort();
    }
    if (byPlain.version() != byQt.version() || byPlain.serialize() != byQt.serialize()) {
        std::fprintf(stderr, "the plain reader read a document otherwise than Qt's:\n%s\n%s\n",
                     byPlain.serialize().constData(), byQt.serialize().constData());
        std::abort();
    }
}

void checkFileReader(const QByteArray &bytes)
{
    static QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("command.xml"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
        return;
    file.close();
    CPluginCommand fromMemory;
    const bool memoryTook = fromMemory.deserialize(bytes);
    CPluginCommand fromFile;
    if (fromFile.readFromFile(path) != memoryTook || fromFile.serialize() != fromMemory.serialize()) {
        std::fprintf(stderr, "a command read from a file differs from the same bytes read from memory\n");
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The types register themselves on first use, as in the programs.
    static const bool registered = [] {
        MessengerUserInfoList();
        CNotificationList();
        CDocumentAction();
        LocalizedString();
        return true;
    }();
    (void)registered;
    const QByteArray bytes(reinterpret_cast<const char *>(data), int(size));
    checkPlainReader(bytes);
    checkFileReader(bytes);
    checkRewrite<CPluginCommand>(bytes);
    checkRewrite<CPluginResult>(bytes);
    return 0;
}
