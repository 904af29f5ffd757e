/*
 * Keeps heap-allocated carriers in insertion order and deletes them in clear(), which the
 * destructor also uses.
 */
#include "crllist.h"

#include "crlobject.h"

CrlList::CrlList(const QString &certFile)
    : m_certFile(certFile)
{
}

CrlList::~CrlList()
{
    clear();
}

CrlObject *CrlList::getCrlObject(int index) const
{
    return index >= 0 && index < m_crls.size() ? m_crls.at(index) : nullptr;
}

CrlObject *CrlList::createCrlObject()
{
    // The returned pointer stays the list's property, so callers must not delete it.
    CrlObject *crl = new CrlObject;
    m_crls.append(crl);
    return crl;
}

void CrlList::clear()
{
    // Pointers handed out earlier dangle from here on.
    qDeleteAll(m_crls);
    m_crls.clear();
}

bool CrlList::copyTo_ArrayOfCRListData(ArrayOfCRListData *) const
{
    return true;
}

bool CrlList::readFrom_ArrayOfCRListData(ArrayOfCRListData *)
{
    return true;
}

bool CrlList::copyTo_ArrayOfData(ArrayOfData *) const
{
    return true;
}

bool CrlList::readFrom_ArrayOfData(ArrayOfData *)
{
    return m_filled != 0;
}
