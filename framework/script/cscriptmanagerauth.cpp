// Authentication plug-ins: stored projects of that kind start only when their archive carries
// a valid signature by a certificate that its authority's row judges valid.
#include "cscriptmanager.h"

#include "csignature.h"
#include "scriptedapplicationinterface.h"
#include "scriptprojectentry.h"
#include "scriptprojectentrylist.h"
#include "scriptprojectziploader.h"

#include <QDebug>

// Walks the stored project rows and starts the authentication plug-ins among them. The name
// filter, the row's flags and the manager's load flags are checked first, since they need no
// loader; only a row that passes them gets a zip loader, whose signature then decides. A row that
// fails a check is logged and skipped, and the walk goes on with the next one. Without an
// application interface no rows are read at all.
void CScriptManager::loadAuthenticationPlugins()
{
    qDebug().noquote() << "CScriptManager::loadAuthenticationPlugins(): begin";
    if (!m_pApplication) {
        qWarning().noquote() << "CScriptManager::loadAuthenticationPlugins(): no application interface; nothing loaded";
        return;
    }
    ScriptProjectEntry prototype;
    ScriptProjectEntryList rows;
    // A failed read is only logged: the loop below still runs over whatever the list holds, and
    // with an empty list does nothing.
    if (!m_pApplication->findEntries(&prototype, QStringList(), QStringList(), &rows))
        qWarning().noquote() << "CScriptManager::loadAuthenticationPlugins(): failed to read the stored projects";

    for (int i = 0; i < rows.size(); ++i) {
        ScriptProjectEntry row = rows.at(i);
        qDebug().noquote() << "CScriptManager::loadAuthenticationPlugins(): next begin";
        qDebug().noquote() << "CScriptManager::loadAuthenticationPlugins(): next project name=" + row.name()
                           << ", flags=" << row.flags();
        // An empty filter admits every project; otherwise the name must be in it.
        if (!m_qslProjectsFilter.isEmpty() && !m_qslProjectsFilter.contains(row.name())) {
            qDebug().noquote() << "CScriptManager::loadAuthenticationPlugins(): project not in filter";
            continue;
        }
        const bool isActive = row.flags() & RowActive;
        const bool bAuthenticationPlugin = row.flags() & RowAuthenticationPlugin;
        qDebug().noquote() << "CScriptManager::loadAuthenticationPlugins(): isActive=" + boolText(isActive)
                                  + ", bAuthenticationPlugin=" + boolText(bAuthenticationPlugin);
        // All three must hold: an active row with the plug-in flag still gives false when the
        // manager's load flags lack LoadAuthenticationPlugins.
        const bool bLoad = isActive && bAuthenticationPlugin
            && m_iPluginLoadFlags.testFlag(LoadAuthenticationPlugins);
        qDebug().noquote() << "CScriptManager::loadAuthenticationPlugins(): bLoad=" + boolText(bLoad);
        if (!bLoad) {
            qWarning().noquote() << "CScriptManager::loadAuthenticationPlugins(): not active or context do not match";
        } else {
            // Created without a parent, so this pass must either hand the loader on or delete it.
            auto *loader = new ScriptProjectZipFileLoader(row, m_pApplication->sessionDatabase(), nullptr);
            qDebug() << "CScriptManager::loadAuthenticationPlugins(): loader=" << loader;
            const CSignature signature = loader->signature();
            const bool bSignatureValid = signatureAllowsLoad(signature.validCert(), signature.validSig());
            qDebug().noquote() << "CScriptManager::loadAuthenticationPlugins(): bSignatureValid="
                                      + boolText(bSignatureValid);
            if (bSignatureValid) {
                // The loader is handed on here and not deleted in this branch; the row pointer
                // refers to this pass's local copy.
                loadScriptProject(loader, QString(), false, true, AllContexts, &row);
            } else {
                qWarning().noquote() << "CScriptManager::loadAuthenticationPlugins(): signature is not valid!";
                // Nobody else holds the unused loader.
                delete loader;
            }
        }
        qDebug().noquote() << "CScriptManager::loadAuthenticationPlugins(): next end";
    }
    qDebug().noquote() << "CScriptManager::loadAuthenticationPlugins(): end";
}
