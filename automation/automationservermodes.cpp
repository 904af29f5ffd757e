/*
 * Runs the server modes: each function takes the parsed options, starts one kind of server on the
 * application object, stays in the event loop while it serves and returns the process exit code.
 * Under the script debugger, the exchange and script modes hand their work to an AutomationRunner
 * instead. Otherwise stand-by waits before any login here, while a direct start logs in first. In
 * those two modes 101 means that the login failed and 100 that nothing could be served.
 */
#include "automationservermodes.h"

#include "automationapplication.h"
#include "automationoptions.h"
#include "automationrunner.h"
#include "cscriptmanager.h"
#include "cuserex.h"
#include "guiapplication.h"
#include "inisettings.h"
#include "qhttprequestheader.h"

#include <QFile>
#include <QSslCertificate>
#include <QSslKey>
#include <QtDebug>

#include <cstdio>

namespace {

QString boolText(bool b) { return b ? QStringLiteral("true") : QStringLiteral("false"); }

int runLoop(GuiApplication *gui)
{
    // Blocks until the application quits; the caller decides whether this code or a plain 0
    // becomes the exit code.
    const int code = gui->exec();
    qDebug().noquote() << "main(): execRet=" + QString::number(code);
    return code;
}

// The server's TLS identity: PEM files named by the settings "scriptSoapCertificate" and
// "scriptSoapPrivateKey". Without them a TLS start fails, never falls back to plain text.
void loadServerCertificate(AutomationApplication *app)
{
    IniSettings *ini = IniSettings::instance();
    QFile certificateFile(ini->value(QStringLiteral("scriptSoapCertificate")));
    QFile keyFile(ini->value(QStringLiteral("scriptSoapPrivateKey")));
    // Both settings are needed; with either one empty the application keeps whatever identity it
    // had before this call.
    if (certificateFile.fileName().isEmpty() || keyFile.fileName().isEmpty())
        return;
    if (!certificateFile.open(QIODevice::ReadOnly) || !keyFile.open(QIODevice::ReadOnly)) {
        qWarning().noquote() << "main(): cannot read the script server's certificate or key";
        return;
    }
    const QSslCertificate certificate(certificateFile.readAll(), QSsl::Pem);
    // The text is kept because the key may be parsed twice, and a second readAll() on the same
    // file would return nothing.
    const QByteArray keyText = keyFile.readAll();
    QSslKey key(keyText, QSsl::Rsa, QSsl::Pem);
    // QSslKey must be told the algorithm and is null when the text does not fit it, so a key that
    // is not RSA is tried as an elliptic curve key.
    if (key.isNull())
        key = QSslKey(keyText, QSsl::Ec, QSsl::Pem);
    app->setScriptSOAPCertificate(certificate, key);
}

// Tells the process reading standard output which company is being served, in the form of an HTTP
// request header. The company comes from the current user, so this has to follow the login;
// without a user the value is empty.
void writeExchangeHeader()
{
    qDebug() << "main(): write to stdout";
    QHttpRequestHeader header(QStringLiteral("POST"), QStringLiteral("/"), 1, 1);
    CUserEx *user = CUserEx::currentUser();
    header.setValue(QStringLiteral("CompanyId"), user ? user->companyId() : QString());
    const QByteArray text = header.toString().toUtf8();
    std::fwrite(text.constData(), 1, size_t(text.size()), stdout);
    // The caller enters the event loop next, and text left in the buffer of a pipe would not reach
    // the reader until much later.
    std::fflush(stdout);
    qDebug().noquote() << "main(): written" + header.toString();
}

} // namespace

// Chooses between debugger, stand-by and direct serving, in that order. For example, stand-by with
// only serveexchange set skips the waiting branch, logs in, finds no exchange server and returns
// 100.
int serveExchangeMode(const AutomationOptions &o, AutomationApplication *app, GuiApplication *gui)
{
    qDebug() << "main(): g_bServeScriptExchangePlugin";
    if (o.scriptdebug) {
        AutomationRunner runner(app);
        runner.addAction(AutomationRunner::Login, QVariant(), false);
        runner.addAction(AutomationRunner::ServeExchange, o.serveexchangespawner, false);
        runner.run();
        return 0;
    }
    CScriptManager *manager = app->scriptManager();
    // The context is set to 0 only when the exchange server option alone led here, with neither a
    // spawner nor plain serveexchange.
    if (o.serveexchangespawner.isEmpty() && !o.serveexchange)
        manager->setScriptContext(CScriptManager::ScriptContex(0));
    manager->setPluginLoad(CScriptManager::PluginLoadFlags(4));
    // Plain -serveexchange has no channel to wait on and logs in at once, also on stand-by.
    if (o.standby && (!o.serveexchangespawner.isEmpty() || !o.exchangeserver.isEmpty())) {
        bool waiting = false;
        // A spawner takes precedence over an exchange server when both are given.
        if (!o.serveexchangespawner.isEmpty())
            waiting = app->waitOnStandByExchange(o.serveexchangespawner, o.maxservecount, o.quitidletime);
        else {
            // The wait call below takes only the server, so protocol and project must be handed
            // over beforehand.
            app->setExchangeServerChoice(o.exchangeprotocol, o.exchangeproject);
            waiting = app->waitOnStandByExchangeServer(o.exchangeserver, o.maxservecount, o.quitidletime);
        }
        return waiting ? runLoop(gui) : 100;
    }
    if (!app->login())
        return 101;
    qDebug() << "main(): serveScriptExchangePlugin";
    // Outside stand-by only an exchange server has anything to serve.
    if (o.exchangeserver.isEmpty())
        return 100;
    qDebug() << "main(): runScriptExchangePluginServer";
    if (!app->runScriptExchangePluginServer(o.exchangeserver, o.exchangeproject, o.exchangeprotocol, o.exchangecompany,
                                            o.exchangetransfertype, o.maxservecount, o.quitidletime))
        return 100;
    // Written only once the server has started, so a reader never gets a header from a start that
    // failed.
    writeExchangeHeader();
    gui->exec();
    return 0;
}

// Serves scripts over SOAP or on database events. The stand-by branch passes on the event loop's
// exit code, whereas a server started directly ends with 0 whatever the loop returned.
int serveScriptMode(const AutomationOptions &o, AutomationApplication *app, GuiApplication *gui)
{
    const bool useSsl = !o.scriptsoapskipssl;
    qDebug().noquote() << "main(): serve script; g_bScriptSoapSkipSSL=" + boolText(o.scriptsoapskipssl);
    if (o.scriptdebug) {
        AutomationRunner runner(app);
        runner.addAction(AutomationRunner::Login, QVariant(), false);
        // The order of the list values is a contract with AutomationRunner::runCurrentAction(),
        // which reads them by index: port then TLS for this action, and spawner, TLS, serve count
        // and idle time for the other.
        if (o.servescript)
            runner.addAction(AutomationRunner::ServeScript, QVariantList{o.scriptsoapport, useSsl}, false);
        else if (!o.servescriptspawner.isEmpty())
            runner.addAction(AutomationRunner::ServeScriptSpawner,
                             QVariantList{o.servescriptspawner, useSsl, o.maxservecount, o.quitidletime}, false);
        runner.run();
        return 0;
    }
    if (o.standby && (!o.servescriptspawner.isEmpty() || !o.servescriptdbevent.isEmpty())) {
        bool waiting = false;
        if (!o.servescriptspawner.isEmpty()) {
            waiting = app->waitOnStandBySOAPServer(o.servescriptspawner, useSsl, o.maxservecount, o.quitidletime);
            qDebug().noquote() << "main(): waitOnStandBySOAPServer=" + boolText(waiting);
        }
        if (!o.servescriptdbevent.isEmpty()) {
            // The database event server is the second choice: with both options set, it is tried
            // only if waiting on the SOAP spawner failed.
            if (!waiting)
                waiting = app->waitOnStandByDatabaseEventServer(o.servescriptdbevent, o.maxservecount, o.quitidletime);
            qDebug().noquote() << "main(): waitOnStandByDatabaseEventServer=" + boolText(waiting);
        }
        return waiting ? runLoop(gui) : 100;
    }
    if (!app->login())
        return 101;
    // Has to come before the start calls below, since the server needs its certificate and key
    // when it starts with TLS.
    loadServerCertificate(app);
    bool started = false;
    // The first option that is set wins: a fixed port, then the wait option, then the spawner;
    // what remains is the database event server.
    if (o.servescript) {
        started = app->startScriptSOAPServer(o.scriptsoapport, useSsl, o.maxservecount);
    } else if (!o.servescriptwait.isEmpty()) {
        started = app->prepareToListenScriptSOAPServer(o.servescriptwait, o.scriptsoapport, useSsl, o.maxservecount);
        // One failed attempt to prepare listening is repeated at once with the same arguments; a
        // second failure counts as not started.
        if (!started)
            started = app->prepareToListenScriptSOAPServer(o.servescriptwait, o.scriptsoapport, useSsl, o.maxservecount);
    } else if (!o.servescriptspawner.isEmpty()) {
        started = app->startToListenScriptSOAPServer(o.servescriptspawner, useSsl, o.maxservecount, o.quitidletime);
    } else {
        started = app->startToListenScriptDatabaseEventServer(o.servescriptdbevent, o.maxservecount, o.quitidletime);
    }
    qDebug().noquote() << "main(): serve script ok " + boolText(started);
    // Done before the result is checked, so the monitor row is updated after a failed start too.
    app->updateMonitorRow();
    if (!started)
        return 100;
    runLoop(gui);
    return 0;
}

int serveScriptSoapMode(const AutomationOptions &o, AutomationApplication *app, GuiApplication *gui)
{
    qDebug() << "main(): g_bServeScriptSoap";
    // This mode knows no 100 or 101: whoever starts it reads the report.
    if (!app->login())
        return 0;
    qDebug().noquote() << "main(): serveScriptSOAPServer: g_bScriptSoapSkipSSL=" + boolText(o.scriptsoapskipssl);
    loadServerCertificate(app);
    // The serve call takes no port, so it must be set first.
    app->setScriptSOAPPort(quint16(o.scriptsoapport));
    // The event loop is entered only if the server started; otherwise the function returns at
    // once, also with 0.
    if (app->serveScriptSOAPServer(!o.scriptsoapskipssl, o.maxservecount))
        gui->exec();
    return 0;
}
