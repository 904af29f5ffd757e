/*
 * Ends the event loop with a chosen code, which exec() then returns to its caller.
 */
#include "guiapplication.h"

#include <QtDebug>

GuiApplication::GuiApplication(int &argc, char **argv) : QGuiApplication(argc, argv) {}

GuiApplication::~GuiApplication() = default;

void GuiApplication::quit(int returnCode)
{
    qDebug() << "::quit: " << returnCode;
    QCoreApplication::exit(returnCode);
}
