#ifndef QUV_CLIGHTLIST_H
#define QUV_CLIGHTLIST_H

#include "cobjectlight.h"

#include <QList>

// Base of every list of rows. A list type derives from QList of its row type first and from
// this class second; the database layer fills it through createObject and setProperty.
class CLightList
{
public:
    virtual ~CLightList();

    // Appends a default row and returns the stored row.
    virtual CObjectLight *createObject() = 0;
    virtual CObjectLight *getObject(int index) = 0;
    virtual const CObjectLight *getObject(int index) const = 0;
    virtual int getCount() const = 0;
    // Appends a copy; the argument is always of the list's own row type.
    virtual void appendObject(const CObjectLight &object) = 0;
    // Removes the row at the index; an index outside the list is ignored.
    virtual void removeObject(int index) = 0;
    // A new empty list of the same type, owned by the caller.
    virtual CLightList *newList() const = 0;
    // A new list with the same rows, owned by the caller.
    virtual CLightList *clone() const = 0;
    virtual void clearList() = 0;
    // Table and columns of the row type, asked of a row of the list (or of a fresh one).
    virtual QString tableName() const;
    virtual QStringList properties() const;
};

// The usual list type: rows held by value in the QList base. Self is the concrete list class,
// so that newList and clone give that class.
template <typename T, typename Self>
class CLightListOf : public QList<T>, public CLightList
{
public:
    CObjectLight *createObject() override
    {
        this->append(T());
        return &this->last();
    }
    CObjectLight *getObject(int index) override { return &(*this)[index]; }
    const CObjectLight *getObject(int index) const override { return &this->at(index); }
    int getCount() const override { return this->size(); }
    void appendObject(const CObjectLight &object) override
    {
        this->append(static_cast<const T &>(object));
    }
    void removeObject(int index) override
    {
        if (index >= 0 && index < this->size())
            this->removeAt(index);
    }
    CLightList *newList() const override { return new Self; }
    CLightList *clone() const override { return new Self(static_cast<const Self &>(*this)); }
    void clearList() override { this->clear(); }
};

#endif
