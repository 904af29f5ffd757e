#ifndef CRLLIST_H
#define CRLLIST_H

#include <QList>
#include <QString>

class CrlObject;
// Web-service array forms of revocation lists; nothing here defines or reads them.
class ArrayOfCRListData;
class ArrayOfData;

// Revocation-list carriers with the path of a certificate file. The list owns its carriers.
class CrlList
{
public:
    CrlList() = default;
    explicit CrlList(const QString &certFile);
    virtual ~CrlList();

    void setCertFile(const QString &certFile) { m_certFile = certFile; }
    QString certFile() const { return m_certFile; }

    int countCrls() const { return m_crls.size(); }
    // Null outside the list.
    CrlObject *getCrlObject(int index) const;
    // A new empty carrier, appended and owned by the list.
    CrlObject *createCrlObject();
    // Deletes every carrier.
    void clear();

    // The array forms carry nothing yet: the copies succeed without doing anything, and reading
    // the data array answers whether the list was marked as filled, which nothing does.
    bool copyTo_ArrayOfCRListData(ArrayOfCRListData *array) const;
    bool readFrom_ArrayOfCRListData(ArrayOfCRListData *array);
    bool copyTo_ArrayOfData(ArrayOfData *array) const;
    bool readFrom_ArrayOfData(ArrayOfData *array);

private:
    Q_DISABLE_COPY(CrlList)

    QList<CrlObject *> m_crls;
    QString m_certFile;
    int m_filled = 0;
};

#endif
