#include "quvdataarray.h"

namespace {
const char BeginBoundary[] = "-----BEGIN PKCS7-----";
const char EndBoundary[] = "-----END PKCS7-----";
const int EndBoundaryLength = sizeof(EndBoundary) - 1;
} // namespace

QUVDataArray::QUVDataArray(const QByteArray &data)
    : m_data(data)
{
}

QByteArray QUVDataArray::first()
{
    m_cursor = 0;
    return nextDoc();
}

QByteArray QUVDataArray::next()
{
    return nextDoc();
}

QByteArray QUVDataArray::nextDoc()
{
    if (m_cursor >= m_data.size())
        return QByteArray();
    const int begin = m_data.indexOf(BeginBoundary, m_cursor);
    if (begin < 0)
        return QByteArray();
    // Searching from the begin boundary keeps a stray END line in front of it out of the block.
    const int end = m_data.indexOf(EndBoundary, begin);
    if (end < 0)
        return QByteArray();
    const int length = end - begin + EndBoundaryLength;
    m_cursor = begin + length;
    return m_data.mid(begin, length);
}
