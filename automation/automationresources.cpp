/*
 * Makes the compiled-in resource set automationws available to the running program, removes it
 * again, and builds the service namespace from the configured web domain.
 */
#include "automationresources.h"

#include "quvwebdomain.h"

#include <QtGlobal>

// Outside any namespace, as Qt's resource macros require.
static void initAutomationResources() { Q_INIT_RESOURCE(automationws); }
static void cleanupAutomationResources() { Q_CLEANUP_RESOURCE(automationws); }

void registerAutomationResources() { initAutomationResources(); }
void unregisterAutomationResources() { cleanupAutomationResources(); }

QString automationServiceNamespace()
{
    return QStringLiteral(QUV_WEB_DOMAIN "/ws/quvautomationws.wsdl");
}
