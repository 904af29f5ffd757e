#ifndef QUV_HOLDINGPLUGIN_H
#define QUV_HOLDINGPLUGIN_H

#include "scriptmessagingplugin.h"

#include <QString>
#include <QVariantMap>

// Takes a mail and never answers: a run that ends by starting the sending chain hands one mail
// over and waits, so the figures are those of the run and not of a delivery.
class HoldingPlugin : public ScriptMessagingPlugin
{
public:
    explicit HoldingPlugin(const QString &name)
        : m_name(name)
    {
    }
    QString name() const override { return m_name; }
    bool sendMessage(const QString &, const QVariantMap &) override { return true; }

private:
    QString m_name;
};

#endif
