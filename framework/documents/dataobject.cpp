/*
 * Keeps one byte array and hands it out unchanged; the web-service conversions carry nothing
 * either way.
 */
#include "dataobject.h"

void DataObject::setData(const QByteArray &data)
{
    m_data = data;
}

void DataObject::clearData()
{
    m_data = QByteArray();
}

QByteArray DataObject::getData() const
{
    return m_data;
}

void DataObject::putToWsData(ns__Data &) const
{
}

void DataObject::takeFromWsData(ns__Data &)
{
}
