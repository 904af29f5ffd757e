/*
 * Answers a call by looking its name up in a list of entries and invoking the slot of that name on
 * the entry's receiver. The HTTP overload merges query and JSON body into one parameter value,
 * passes it to the other overload and emits the JSON answer. Entries whose receiver is null or
 * already destroyed are skipped, so a method can be listed and still answer 404.
 */
#include "scriptjsonservice.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>
#include <QUrlQuery>

void ScriptJSONService::addMethod(const QString &method, QObject *receiver)
{
    m_methods.append(Entry{method, receiver});
}

QStringList ScriptJSONService::methods() const
{
    QStringList names;
    for (const Entry &e : m_methods)
        names << e.name;
    return names;
}

QVariant ScriptJSONService::serveRequest(const QString &method, const QVariant &parameters, bool *invoked)
{
    if (invoked)
        *invoked = false;
    for (const Entry &e : qAsConst(m_methods)) {
        if (e.name != method || !e.receiver)
            continue;
        QVariant result;
        const bool ran = QMetaObject::invokeMethod(e.receiver.data(), method.toLatin1().constData(), Qt::DirectConnection,
                                                   Q_RETURN_ARG(QVariant, result), Q_ARG(QVariant, parameters));
        // False when the receiver has no invokable method of this name and signature. The search
        // ends here even then.
        if (invoked)
            *invoked = ran;
        return result;
    }
    return QVariant();
}

void ScriptJSONService::serveRequest(const QHttpRequestHeader &header, const QByteArray &body)
{
    QString target = header.path();
    // Without the slash a target such as "a:b?method=x" would parse as a URL with the scheme "a".
    if (!target.startsWith(QLatin1Char('/')))
        target.prepend(QLatin1Char('/'));
    const QUrlQuery query(QUrl(target, QUrl::TolerantMode));
    const QString method = query.queryItemValue(QStringLiteral("method"), QUrl::FullyDecoded);
    const QJsonDocument json = QJsonDocument::fromJson(body);
    QVariant parameters = json.toVariant();
    // A JSON array reaches the slot as a list, without the query items.
    if (body.trimmed().isEmpty() || json.isObject()) {
        QVariantMap map = parameters.toMap();
        for (const auto &item : query.queryItems(QUrl::FullyDecoded)) {
            // For "?a=1&a=2" the body {"a":5} keeps 5; with an empty body the first item gives
            // "1".
            if (item.first != QLatin1String("method") && !map.contains(item.first))
                map.insert(item.first, item.second);
        }
        parameters = map;
    }
    bool invoked = false;
    const QVariant result = serveRequest(method, parameters, &invoked);
    QHttpResponseHeader answer(invoked ? 200 : 404, QString(), 1, 1);
    answer.setContentType(QStringLiteral("application/json; charset=utf-8"));
    const QVariantMap document = invoked ? QVariantMap{{QStringLiteral("result"), result}}
                                         : QVariantMap{{QStringLiteral("error"), QStringLiteral("Unknown method")}};
    const QByteArray out = QJsonDocument::fromVariant(document).toJson(QJsonDocument::Compact);
    answer.setContentLength(out.size());
    emit sendResponse(answer, out, !invoked);
}
