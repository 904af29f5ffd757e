/*
 * Keeps the state of a property as independent values: no setter here adjusts another, so marking
 * a property loaded neither ends loading nor clears null.
 */
#include "prpbase.h"

PrpBase::PrpBase(const QString &name)
    : m_name(name)
{
}

PrpBase::PrpBase(const PrpBase &other) = default;
PrpBase &PrpBase::operator=(const PrpBase &other) = default;
PrpBase::~PrpBase() = default;

bool PrpBase::changed() const { return m_changed; }
void PrpBase::commit() { m_changed = false; }
bool PrpBase::isLoading() const { return m_loading; }
bool PrpBase::isLoaded() const { return m_loaded; }
bool PrpBase::isNull() const { return m_null; }
void PrpBase::setIsLoading(bool loading) { m_loading = loading; }
void PrpBase::setIsLoaded(bool loaded) { m_loaded = loaded; }
void PrpBase::setIsNull(bool null) { m_null = null; }
// NoFlags is excluded because (m_flags & 0) == 0 would hold for every property.
bool PrpBase::hasFlag(Flag flag) const { return (m_flags & flag) == flag && flag != NoFlags; }

void PrpBase::setFlag(Flag flag, bool on)
{
    if (on)
        m_flags |= flag;
    else
        m_flags &= ~flag;
}
