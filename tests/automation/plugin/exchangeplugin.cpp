// A plug-in as exchange projects bring them: it links none of the program's classes and finds
// them in the program that loads it.
#include "automationresponse.h"
#include "automationwrapper.h"
#include "quvautomationtables.h"

#include <QString>

// C linkage keeps the symbol name unmangled, so pluginhost.cpp can resolve it by its plain text.
// The result becomes the host's exit code; 0 to 2 stay clear of the host's own 10 to 12.
extern "C" Q_DECL_EXPORT int quvTestExchangeRun(const char *outputFolder)
{
    AutomationResponse response;
    response.setStatus(QStringLiteral("OK"));
    response.setExternalId(QStringLiteral("EXT-1"));
    AutomationWrapper wrapper(response.serializeToXml(), AutomationWrapper::ResponseStatus);
    wrapper.setAttribute(QStringLiteral("document_type"), QStringLiteral("invoice"));
    wrapper.setAttribute(QStringLiteral("content_type"), QStringLiteral("xml"));
    wrapper.setAttribute(QStringLiteral("receiver_tax"), QStringLiteral("SI1"));
    wrapper.setAttribute(QStringLiteral("extern_id"), QStringLiteral("EXT-1"));
    WrapperAttachment attachment;
    attachment.setName(QStringLiteral("note.txt"));
    attachment.setEncoding(QStringLiteral("base64"));
    attachment.setAttachment("from the plug-in");
    wrapper.addAttachment(attachment);
    // Checks that the table definitions are reachable from the plug-in with the expected field
    // count; it comes before the write, so a result of 2 leaves the output folder untouched.
    if (QUVAutomationTables::findTable(QStringLiteral("quv_documents_exchange")).fieldCount() != 48)
        return 2;
    return wrapper.writeToAutomation(QString::fromUtf8(outputFolder), false) ? 0 : 1;
}
