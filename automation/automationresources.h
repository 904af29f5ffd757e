#ifndef QUV_AUTOMATIONRESOURCES_H
#define QUV_AUTOMATIONRESOURCES_H

#include <QString>

// The resources that the automation program carries for its plug-ins: the service description
// of the exchange web service under ":/automationws/quvautomationws.wsdl". Registered when the
// program starts and given back when it ends.
void registerAutomationResources();
void unregisterAutomationResources();

// The target namespace of that service description.
QString automationServiceNamespace();

#endif
