#ifndef QUV_CPERMISSIONS_H
#define QUV_CPERMISSIONS_H

#include <QHash>
#include <QSet>
#include <QString>
#include <QVariantMap>

// Permission codes per document type. Joining only ever adds codes: a user's rights are the
// union of what its workplaces and the standing set grant.
class CPermissions
{
public:
    // The codes the document web services ask of a caller's workplace: reading (get, query)
    // and changing (insert, update, delete) the documents of a type.
    enum Right { Read = 2, Change = 3 };

    void setDocTypePermissions(const QString &docType, const QSet<int> &codes) { m_codes[docType] = codes; }
    QSet<int> docTypePermissions(const QString &docType) const { return m_codes.value(docType); }
    bool hasPermission(const QString &docType, int code) const { return m_codes.value(docType).contains(code); }
    QStringList docTypes() const { return m_codes.keys(); }
    bool isEmpty() const { return m_codes.isEmpty(); }
    void join(const CPermissions &other)
    {
        for (auto it = other.m_codes.constBegin(); it != other.m_codes.constEnd(); ++it)
            m_codes[it.key()].unite(it.value());
    }
    // {"doc type": [codes]} as the organisation tables keep it.
    static CPermissions fromMap(const QVariantMap &map)
    {
        CPermissions p;
        for (auto it = map.constBegin(); it != map.constEnd(); ++it) {
            QSet<int> codes;
            for (const QVariant &v : it.value().toList())
                codes.insert(v.toInt());
            p.m_codes.insert(it.key(), codes);
        }
        return p;
    }
    QString toString() const
    {
        QStringList parts;
        for (auto it = m_codes.constBegin(); it != m_codes.constEnd(); ++it) {
            QList<int> codes = it.value().values();
            std::sort(codes.begin(), codes.end());
            QStringList numbers;
            for (int c : codes)
                numbers << QString::number(c);
            parts << it.key() + QLatin1Char(':') + numbers.join(QLatin1Char(','));
        }
        parts.sort();
        return parts.join(QLatin1Char(';'));
    }

private:
    QHash<QString, QSet<int>> m_codes;
};

#endif
