/*
 * Manages certificate store entries by pointer: it creates and finds them, picks sublists by type,
 * and converts the whole list to certificates or to plain variant maps and back. Table and column
 * names are asked of an entry, so they are defined in one place. A sublist points to the same
 * entries as the list it came from, so a change to an entry shows in both.
 */
#include "ccertificatelist.h"

#include "exceptionhandler.h"

#include <QtDebug>

#include <exception>
#include <new>

// With append false the list does not keep the new entry, which has no parent either, so the
// caller has to look after it.
CCertificateEntry *CCertificateList::createObject(bool append)
{
    CCertificateEntry *entry = new CCertificateEntry;
    if (append)
        this->append(entry);
    return entry;
}

CCertificateEntry *CCertificateList::getItem(int index)
{
    // Callers must be ready for null.
    if (index < 0 || index >= size()) {
        qWarning() << "CCertificateList::getItem(): index out of range" << index << ", count" << size();
        return nullptr;
    }
    return (*this)[index];
}

const CCertificateEntry *CCertificateList::getItem(int index) const
{
    if (index < 0 || index >= size()) {
        qWarning() << "CCertificateList::getItem(): index out of range" << index << ", count" << size();
        return nullptr;
    }
    return at(index);
}

CCertificateEntry *CCertificateList::appendObject(QObject *object)
{
    // The cast gives null for a null pointer or another class; the list then stays as it was.
    CCertificateEntry *entry = qobject_cast<CCertificateEntry *>(object);
    if (entry)
        append(entry);
    return entry;
}

void CCertificateList::appendObject(const CObjectLight &object)
{
    const CCertificateEntry *entry = dynamic_cast<const CCertificateEntry *>(&object);
    if (entry)
        append(const_cast<CCertificateEntry *>(entry));
}

void CCertificateList::removeObject(int index)
{
    // An index out of range is ignored without a warning, unlike in getItem.
    if (index >= 0 && index < size())
        removeAt(index);
}

QString CCertificateList::tableName() const
{
    // A temporary entry answers, so this works for an empty list too.
    return CCertificateEntry().tableName();
}

QStringList CCertificateList::properties() const
{
    return CCertificateEntry().properties();
}

CCertificateEntry *CCertificateList::findCertByHash(const QString &hash) const
{
    // The first match in list order wins, and the comparison is case-sensitive.
    for (CCertificateEntry *entry : *this) {
        if (entry->certHash() == hash)
            return entry;
    }
    return nullptr;
}

CCertificateList CCertificateList::sublistByCertType(int type) const
{
    return sublistByCertType(QList<int>{type});
}

CCertificateList CCertificateList::sublistByCertType(const QList<int> &types) const
{
    CCertificateList result;
    // Matches keep their order.
    for (CCertificateEntry *entry : *this) {
        if (types.contains(entry->type()))
            result.append(entry);
    }
    return result;
}

QList<Certificate> CCertificateList::certificates(bool force) const
{
    static const QString where = QStringLiteral("CCertificateList::certificates()");
    QList<Certificate> result;
    try {
        qDebug() << "CCertificateList::certificates(): begin";
        for (const CCertificateEntry *entry : *this) {
            const Certificate cert = entry->certificate(force);
            // Null certificates are skipped, so positions may differ from the list: three entries,
            // one without a hash, give two certificates when force is false.
            if (!cert.isNull())
                result.append(cert);
        }
        qDebug() << "CCertificateList::certificates(): end";
    } catch (...) {
        // Certificates converted before the exception stay in the result.
        ExceptionHandler::instance()->handleCurrentException(where);
    }
    return result;
}

QVariantList CCertificateList::serialize() const
{
    QVariantList result;
    for (const CCertificateEntry *entry : *this)
        result.append(entry->serialize());
    return result;
}

void CCertificateList::deserialize(const QVariantList &list)
{
    clear();
    // An element that is not a map still produces an entry, with empty values, so entry positions
    // match those of the input.
    for (const QVariant &element : list)
        createObject(true)->deserialize(element.type() == QVariant::Map ? element.toMap() : QVariantMap());
}
