#ifndef QUVDATAARRAY_H
#define QUVDATAARRAY_H

#include <QByteArray>

// Hands out, one at a time, the PEM-armoured PKCS#7 blocks that stand one after another in a
// byte array; each block runs from its BEGIN line to the end of its END line.
class QUVDataArray
{
public:
    explicit QUVDataArray(const QByteArray &data);

    QByteArray first();
    QByteArray next();
    // The following block, or a null array when there is none (the cursor then stays put).
    QByteArray nextDoc();

private:
    QByteArray m_data;
    int m_cursor = 0;
};

#endif
