#ifndef QUV_SCRIPTMESSAGINGPLUGININTERFACE_H
#define QUV_SCRIPTMESSAGINGPLUGININTERFACE_H

#include <QFlags>
#include <QObject>
#include <QString>
#include <QStringList>

namespace MessagingPlugin {

// The optional parts of a message that a plug-in can deliver; names as in part lists and in a
// plug-in script's description object.
enum MessagePart {
    Subject = 1,
    Cc = 2,
    Bcc = 4,
    RichTextBody = 8,
    Attachments = 16
};
Q_DECLARE_FLAGS(MessageParts, MessagePart)

// The part names in bit order, and the parts named in `names` (unknown names are ignored).
QStringList partNames(MessageParts parts);
MessageParts partsFromNames(const QStringList &names);

} // namespace MessagingPlugin

Q_DECLARE_OPERATORS_FOR_FLAGS(MessagingPlugin::MessageParts)

// What a host asks of a messaging plug-in, also hosts outside the services.
class ScriptMessagingPluginInterface
{
public:
    virtual ~ScriptMessagingPluginInterface() = default;
    virtual QString name() const = 0;
    virtual QString caption() const = 0;
    virtual QStringList messagePartsList() const = 0;
    virtual MessagingPlugin::MessageParts messageParts() const = 0;
    virtual bool hasMessagePart(MessagingPlugin::MessagePart part) const = 0;
    virtual QStringList extendedMessagePartsList() const = 0;
    virtual MessagingPlugin::MessageParts extendedMessageParts() const = 0;
};

#define ScriptMessagingPluginInterface_iid "quv.Client.ScriptMessagingPluginInterface/1.0"
Q_DECLARE_INTERFACE(ScriptMessagingPluginInterface, ScriptMessagingPluginInterface_iid)

#endif
