#ifndef IPFILTERENTRY_P_H
#define IPFILTERENTRY_P_H

#include "ipfilterentry.h"
#include "network.h"

#include <QMutex>
#include <QSharedData>

#include <memory>

class IpFilterEntryData : public QSharedData
{
public:
    IpFilterEntryData() = default;
    // A detached copy parses its own network when it needs one.
    IpFilterEntryData(const IpFilterEntryData &other)
        : QSharedData(other), type(other.type), enabled(other.enabled), filter(other.filter),
          description(other.description)
    {
    }

    IpFilterEntry::Type type = IpFilterEntry::Type(0);
    bool enabled = true;
    QString filter;
    QString description;

    // Built lazily from a const entry that other copies may share across threads.
    mutable QMutex networkLock;
    mutable std::unique_ptr<Network> network;
};

#endif
