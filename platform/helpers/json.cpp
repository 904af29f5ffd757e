/*
 * Converts between JSON text and QVariant; parse and stringify end in read and writeToByteArray,
 * with UTF-8 as the byte form. Both directions handle a bare value such as 5 by way of a
 * one-element array.
 */
#include "json.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

QVariant JSon::read(const QByteArray &json, bool *ok)
{
    QJsonParseError error{};
    QJsonDocument document = QJsonDocument::fromJson(json, &error);
    QVariant result;
    bool done = error.error == QJsonParseError::NoError;
    if (done) {
        result = document.isObject() ? QVariant(document.object().toVariantMap())
                                     : QVariant(document.array().toVariantList());
    } else {
        // The document form holds only objects and arrays; a bare value is read as the one
        // element of an array.
        document = QJsonDocument::fromJson('[' + json + ']', &error);
        // The size check rejects text that is valid only inside the brackets: "1,2" becomes [1,2]
        // with two elements, and empty input becomes [] with none. Both leave the result an
        // invalid QVariant.
        done = error.error == QJsonParseError::NoError && document.array().size() == 1;
        if (done)
            result = document.array().at(0).toVariant();
    }
    if (ok)
        *ok = done;
    return result;
}

QVariant JSon::parse(const QString &json, bool *ok)
{
    return read(json.toUtf8(), ok);
}

QByteArray JSon::writeToByteArray(const QVariant &value)
{
    const QJsonValue json = QJsonValue::fromVariant(value);
    if (json.isObject())
        return QJsonDocument(json.toObject()).toJson(QJsonDocument::Compact);
    if (json.isArray())
        return QJsonDocument(json.toArray()).toJson(QJsonDocument::Compact);
    // The compact form of the array [5] is "[5]", so dropping the first and last byte leaves "5".
    QByteArray text = QJsonDocument(QJsonArray{json}).toJson(QJsonDocument::Compact);
    return text.mid(1, text.size() - 2);
}

QString JSon::write(const QVariant &value)
{
    return QString::fromUtf8(writeToByteArray(value));
}

QString JSon::stringify(const QVariant &value)
{
    return write(value);
}
