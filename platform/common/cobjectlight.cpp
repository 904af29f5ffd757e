/*
 * Gives map and position access to a row on top of the row type's own properties, property and
 * setProperty, and keeps the row's state.
 */
#include "cobjectlight.h"

CObjectLight::CObjectLight()
    : m_state(New)
{
}

// A copy is a row not yet stored, whatever the state of its source.
CObjectLight::CObjectLight(const CObjectLight &)
    : m_state(New)
{
}

// Unlike the copy constructor, assignment takes over the state of the source.
CObjectLight &CObjectLight::operator=(const CObjectLight &other)
{
    m_state = other.m_state;
    return *this;
}

CObjectLight::~CObjectLight() = default;

QStringList CObjectLight::properties() const
{
    return QStringList();
}

QVariantMap CObjectLight::toMap() const
{
    QVariantMap map;
    const QStringList names = properties();
    for (const QString &name : names)
        map.insert(name, property(name.toLatin1().constData()));
    return map;
}

bool CObjectLight::readFromMap(const QVariantMap &map)
{
    // A refused key does not stop the loop, so the remaining values are still set.
    bool ok = true;
    for (auto it = map.constBegin(); it != map.constEnd(); ++it) {
        if (!setProperty(it.key().toLatin1().constData(), it.value()))
            ok = false;
    }
    return ok;
}

QVariant CObjectLight::propertyByPos(int pos) const
{
    const QStringList names = properties();
    if (pos < 0 || pos >= names.size())
        return QVariant();
    return property(names.at(pos).toLatin1().constData());
}
