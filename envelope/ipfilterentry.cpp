/*
 * Forwards each property to the shared data and answers address checks through a network that is
 * parsed from the filter text on first use.
 */
#include "ipfilterentry.h"

#include "ipfilterentry_p.h"

IpFilterEntry::IpFilterEntry()
    : d(new IpFilterEntryData)
{
}

// Defaulted here because the header sees the data class as an incomplete type.
IpFilterEntry::IpFilterEntry(const IpFilterEntry &other) = default;
IpFilterEntry &IpFilterEntry::operator=(const IpFilterEntry &other) = default;
IpFilterEntry::~IpFilterEntry() = default;

IpFilterEntry::Type IpFilterEntry::type() const
{
    return d->type;
}

bool IpFilterEntry::enabled() const
{
    return d->enabled;
}

QString IpFilterEntry::filter() const
{
    return d->filter;
}

QString IpFilterEntry::description() const
{
    return d->description;
}

void IpFilterEntry::setType(Type type)
{
    d->type = type;
}

void IpFilterEntry::setEnabled(bool enabled)
{
    d->enabled = enabled;
}

void IpFilterEntry::setFilter(const QString &filter)
{
    IpFilterEntryData *data = d.data(); // detaches
    // Text and cached network change under one lock, so no stale network survives.
    QMutexLocker lock(&data->networkLock);
    data->filter = filter;
    data->network.reset();
}

void IpFilterEntry::setDescription(const QString &description)
{
    d->description = description;
}

const Network &IpFilterEntry::network() const
{
    // Const access does not detach, so copies share one parsed network. The returned reference
    // dies when the text changes.
    const IpFilterEntryData *data = d.constData();
    QMutexLocker lock(&data->networkLock);
    if (!data->network)
        data->network.reset(new Network(data->filter));
    return *data->network;
}

bool IpFilterEntry::matches(const QHostAddress &address) const
{
    if (!d->enabled)
        return false;
    return network().matches(address);
}
