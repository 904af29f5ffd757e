#ifndef QUV_GUIAPPLICATION_H
#define QUV_GUIAPPLICATION_H

#include <QGuiApplication>

// The automation program's Qt application. It is a GUI application because documents are
// rendered (printing, report forms) in some modes; on a server without a display the program
// runs it on the offscreen platform (main sees to that).
class GuiApplication : public QGuiApplication
{
    Q_OBJECT
public:
    GuiApplication(int &argc, char **argv);
    ~GuiApplication() override;

public slots:
    void quit(int returnCode);
};

#endif
