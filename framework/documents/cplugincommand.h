#ifndef QUV_CPLUGINCOMMAND_H
#define QUV_CPLUGINCOMMAND_H

#include <QByteArray>
#include <QMap>
#include <QSharedDataPointer>
#include <QString>
#include <QStringList>
#include <QVariant>

class QXmlStreamReader;
class PlainXmlReader;
class QXmlStreamWriter;
class CPluginCommandData;

// The command document of the internal HTTP control channel: a command name with an id, typed
// parameters (kept in key order) and the result keys the sender wants back. Written as layout
// "2.1"; documents of any other version are read in the older layout with typed element text.
class CPluginCommand
{
public:
    CPluginCommand();
    explicit CPluginCommand(const QByteArray &xml);
    CPluginCommand(const CPluginCommand &other);
    CPluginCommand &operator=(const CPluginCommand &other);
    ~CPluginCommand();

    int commandId() const;
    void setCommandId(int id);
    QString command() const;
    void setCommand(const QString &command);
    // The layout version of the document last read; the writer always writes "2.1".
    QString version() const;
    void setVersion(const QString &version);

    bool hasParameter(const QString &key) const;
    bool containsParameter(const QString &key) const;
    // Invalid when the key is absent.
    QVariant parameter(const QString &key) const;
    QStringList parameters() const;
    void addParameter(const QString &key, const QVariant &value);
    void clearParameters();

    QStringList returnKeys() const;
    bool hasReturnKey(const QString &key) const;
    void addReturnKey(const QString &key);
    void setReturnKeys(const QStringList &keys);
    void clearReturnKeys();

    // Writes the whole document, declaration included; the writer's formatting is the caller's.
    void serialize(QXmlStreamWriter &writer) const;
    // UTF-8, indented by two spaces.
    QByteArray serialize() const;
    // Read into this object; false for input that holds no element or is not well-formed XML
    // (what was read before the fault stays).
    bool deserialize(const QByteArray &xml);
    // The reader stands on the root element's start.
    bool process(QXmlStreamReader &reader);
    // False as well where the plain reader gives up on a document Qt's reader may take
    // (see plainxml.h); deserialize and readFromFile try this one first.
    bool process(PlainXmlReader &reader);

    // False when the file cannot be opened (error text through `errorText`) or not every byte
    // was written.
    bool serializeToFile(const QString &fileName, QString *errorText = nullptr) const;
    // False when the file cannot be opened or does not hold a well-formed document.
    bool readFromFile(const QString &fileName);

private:
    // The whole document through the plain reader; this object changes only when it took it.
    bool readPlain(const QByteArray &xml);

    QSharedDataPointer<CPluginCommandData> d;
};

#endif
