#ifndef CCERTIFICATELIST_H
#define CCERTIFICATELIST_H

#include "ccertificateentry.h"
#include "certificate.h"
#include "clightlist.h"

#include <QList>
#include <QVariantList>

// Certificate store entries by pointer. The list never owns them: the entries it creates (for
// the database layer or from maps) have no parent and belong to whoever uses the list, and a
// copy of a list points to the same entries.
class CCertificateList : public QList<CCertificateEntry *>, public CLightList
{
public:
    CCertificateList() = default;
    CCertificateList(const CCertificateList &other) = default;
    CCertificateList &operator=(const CCertificateList &other) = default;
    ~CCertificateList() override = default;

    // A new entry without parent, appended when append is true; returned either way.
    CCertificateEntry *createObject(bool append);
    // Out of range: a warning and null.
    CCertificateEntry *getItem(int index);
    const CCertificateEntry *getItem(int index) const;
    // Appends the object when it is an entry and returns it; null and nothing appended otherwise.
    CCertificateEntry *appendObject(QObject *object);

    CCertificateEntry *findCertByHash(const QString &hash) const;
    CCertificateList sublistByCertType(int type) const;
    CCertificateList sublistByCertType(const QList<int> &types) const;
    // The certificates of the entries that load (see CCertificateEntry::certificate).
    QList<Certificate> certificates(bool force) const;

    QVariantList serialize() const;
    // Drops the current pointers (the entries stay alive) and appends one new entry per element.
    void deserialize(const QVariantList &list);

    // The database layer's side.
    CObjectLight *createObject() override { return createObject(true); }
    CObjectLight *getObject(int index) override { return getItem(index); }
    const CObjectLight *getObject(int index) const override { return getItem(index); }
    int getCount() const override { return size(); }
    // A copy of a pointer list is the same entry, as for copies of the whole list.
    void appendObject(const CObjectLight &object) override;
    // Drops the pointer; the entry stays its user's.
    void removeObject(int index) override;
    CLightList *newList() const override { return new CCertificateList; }
    CLightList *clone() const override { return new CCertificateList(*this); }
    void clearList() override { clear(); }
    // Answered by a transient entry, so that asking an empty list leaves no entry behind.
    QString tableName() const override;
    QStringList properties() const override;
};

#endif
