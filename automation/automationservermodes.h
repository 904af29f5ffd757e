#ifndef QUV_AUTOMATIONSERVERMODES_H
#define QUV_AUTOMATIONSERVERMODES_H

struct AutomationOptions;
class AutomationApplication;
class GuiApplication;

// The modes that keep the program in its event loop as a back end. Each returns the mode's
// exit code before the report rule: 100 when no server started, 101 when the login failed.
int serveExchangeMode(const AutomationOptions &options, AutomationApplication *app, GuiApplication *gui);
int serveScriptMode(const AutomationOptions &options, AutomationApplication *app, GuiApplication *gui);
int serveScriptSoapMode(const AutomationOptions &options, AutomationApplication *app, GuiApplication *gui);

#endif
