#ifndef QUV_DATAOBJECT_H
#define QUV_DATAOBJECT_H

#include <QByteArray>

struct ns__Data;

// Holder of one byte array (null by default).
class DataObject
{
public:
    void setData(const QByteArray &data);
    void clearData();
    QByteArray getData() const;

    // The web-service form carries nothing of it.
    void putToWsData(ns__Data &data) const;
    void takeFromWsData(ns__Data &data);

private:
    QByteArray m_data;
};

#endif
