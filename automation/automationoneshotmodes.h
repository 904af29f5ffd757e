#ifndef QUV_AUTOMATIONONESHOTMODES_H
#define QUV_AUTOMATIONONESHOTMODES_H

#include <QString>

#include <cstdio>

struct AutomationOptions;
struct LoginArguments;
class AutomationApplication;
class GuiApplication;
enum class AutomationMode;

// Writes the text to the stream in the local encoding and flushes it.
void printTo(FILE *stream, const QString &text);

// The modes that do one piece of maintenance or one document operation and end. Returns the
// mode's exit code before the report rule; every failure is a report line, so that the rule
// turns it into 1.
int runOneShotMode(AutomationMode mode, const AutomationOptions &options, const LoginArguments &login,
                   AutomationApplication *app, GuiApplication *gui);
// Whether runOneShotMode carries that mode.
bool isOneShotMode(AutomationMode mode);

#endif
