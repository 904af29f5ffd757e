#ifndef QUV_COBJECTLIGHT_H
#define QUV_COBJECTLIGHT_H

#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>

// Base of every database row type. A row type keeps its column values in an implicitly shared
// data block of its own; the database layer reads and writes a row only through the virtual
// operations below, so their slot order is part of the interface.
class CObjectLight
{
public:
    enum State {
        Unchanged = 0,
        New = 1,
        Modified = 2,
        Deleted = 3
    };

    CObjectLight();
    CObjectLight(const CObjectLight &other);
    CObjectLight &operator=(const CObjectLight &other);
    virtual ~CObjectLight();

    virtual QString tableName() const = 0;
    // Column names of the row; the base gives none, row types list theirs.
    virtual QStringList properties() const;
    // Every listed column with its value (built from properties() and property()).
    virtual QVariantMap toMap() const;
    // setProperty for every key of the map; false when one of them was refused.
    virtual bool readFromMap(const QVariantMap &map);
    virtual bool setProperty(const char *name, const QVariant &value) = 0;
    virtual QVariant property(const char *name) const = 0;
    // The value of the column at that place of properties(); invalid outside the list.
    virtual QVariant propertyByPos(int pos) const;

    int state() const { return m_state; }
    void setState(int state) { m_state = state; }

private:
    int m_state;
};

#endif
