#ifndef QUV_PLUGINPARAMETER_H
#define QUV_PLUGINPARAMETER_H

#include <QByteArray>
#include <QString>
#include <QVariant>

#include <functional>

class QXmlStreamReader;
class QXmlStreamWriter;
class PlainXmlReader;
class PlainXmlWriter;

// The "Parameter" element that the command and result documents share, and the file handling
// both documents do the same way.
class PluginParameter
{
public:
    PluginParameter() = delete;

    // <Parameter key="..."> with the value as its "value" child.
    static void write(QXmlStreamWriter &writer, const QString &key, const QVariant &value);
    static void write(PlainXmlWriter &writer, const QString &key, const QVariant &value);
    // Current layout: the reader stands on a "Parameter" start; the last "value" child wins, no
    // child gives an invalid value. Leaves the reader on the element's end.
    static QVariant read(QXmlStreamReader &reader, QString *key);
    static QVariant read(PlainXmlReader &reader, QString *key);
    // Older layout: "type" attribute and the value as element text. With `acceptQCString` the
    // type name "QCString" reads as a string.
    static QVariant readLegacy(QXmlStreamReader &reader, QString *key, bool acceptQCString);

    // Writes the bytes to the file, replacing it. False when the file cannot be opened (the error
    // text goes to `errorText` when given) or when not every byte reached it. `owner` is the
    // class name that begins the log lines.
    static bool writeFile(const char *owner, const QString &fileName, const QByteArray &bytes, QString *errorText);
    // Reads the file whole and offers its bytes to `plain` (when given), which reads them with
    // the plain reader and gives true when that took the document; else hands a Qt reader over
    // the same bytes, standing on their first start element, to `process`. False when the file
    // cannot be read, holds no element, or is not a well-formed document.
    static bool readFile(const char *owner, const QString &fileName,
                         const std::function<bool(const QByteArray &)> &plain,
                         const std::function<bool(QXmlStreamReader &)> &process);
};

#endif
