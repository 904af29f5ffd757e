#ifndef QUV_PRPBASE_H
#define QUV_PRPBASE_H

#include <QString>
#include <QVariant>

// Base of a named property of a stored object: the name, the load state (loading, loaded, null),
// whether the value changed since it was loaded or committed, and a set of flags. The value
// itself belongs to the subclasses; callers reach the property only through the virtual
// operations below, so their order is part of the interface.
class PrpBase
{
public:
    enum Flag {
        NoFlags = 0x0,
        // A signed property also takes a plain value, such as one stored before values were
        // signed; without it a plain value is refused like a broken signature.
        AcceptUnsigned = 0x1
    };

    explicit PrpBase(const QString &name = QString());
    PrpBase(const PrpBase &other);
    PrpBase &operator=(const PrpBase &other);
    virtual ~PrpBase();

    QString name() const { return m_name; }

    virtual bool changed() const;
    virtual void commit();
    virtual void setValue(const QVariant &value) = 0;
    virtual bool isLoading() const;
    virtual bool isLoaded() const;
    virtual bool isNull() const;
    virtual void setIsLoading(bool loading);
    virtual void setIsLoaded(bool loaded);
    virtual void setIsNull(bool null);
    virtual bool hasFlag(Flag flag) const;
    virtual void setFlag(Flag flag, bool on = true);

protected:
    void setChanged(bool changed) { m_changed = changed; }

private:
    QString m_name;
    int m_flags = NoFlags;
    bool m_loading = false;
    bool m_loaded = false;
    bool m_null = true;
    bool m_changed = false;
};

#endif
