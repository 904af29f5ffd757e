#include "httpproxyclient.h"

#include <QDebug>

HttpProxyClient::HttpProxyClient(QObject *parent)
    : QObject(parent)
{
}

HttpProxyClient::~HttpProxyClient() = default;

bool HttpProxyClient::sendResponse(const QHttpResponseHeader &header, const QByteArray &body)
{
    qWarning().noquote() << "HttpProxyClient::sendResponse: no connection to a proxy; answer of"
                         << body.size() << "bytes with status" << header.statusCode() << "dropped";
    return false;
}
