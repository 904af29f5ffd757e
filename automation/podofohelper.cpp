#include "podofohelper.h"

// The library's compatibility switch, set as its header asks: the old pointer API is kept and
// its transition warning stays out of our build.
#define POINTERHOLDER_TRANSITION 0
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>

#include <QtDebug>
#include <exception>

int PoDoFoHelper::pageCount(const QByteArray &pdf)
{
    if (pdf.isEmpty())
        return 0;
    try {
        QPDF document;
        // A broken file is a refusal, not something to mend quietly and count anyway.
        document.setSuppressWarnings(true);
        document.setAttemptRecovery(false);
        document.processMemoryFile("visualisation", pdf.constData(), size_t(pdf.size()));
        return int(QPDFPageDocumentHelper(document).getAllPages().size());
    } catch (const std::exception &e) {
        qDebug().noquote() << "PoDoFoHelper::pageCount: unreadable PDF of" << pdf.size() << "bytes:" << e.what();
        return 0;
    }
}
