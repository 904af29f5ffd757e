#ifndef QUV_PODOFOHELPER_H
#define QUV_PODOFOHELPER_H

#include <QByteArray>

// Page counts of PDF visualisations that callers send.
class PoDoFoHelper
{
public:
    // The pages of the PDF in these bytes; 0 for empty, broken or truncated bytes, never a throw.
    static int pageCount(const QByteArray &pdf);
};

#endif
