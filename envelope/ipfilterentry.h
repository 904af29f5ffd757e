#ifndef IPFILTERENTRY_H
#define IPFILTERENTRY_H

#include <QHostAddress>
#include <QSharedDataPointer>
#include <QString>

class Network;
class IpFilterEntryData;

// One rule of an address filter: a network as text, a kind, an on/off switch and a description.
// Implicitly shared; the parsed network is kept with the data and rebuilt after the text changes.
class IpFilterEntry
{
public:
    enum Type : int {};

    IpFilterEntry();
    IpFilterEntry(const IpFilterEntry &other);
    IpFilterEntry &operator=(const IpFilterEntry &other);
    ~IpFilterEntry();

    Type type() const;
    bool enabled() const;
    QString filter() const;
    QString description() const;

    void setType(Type type);
    void setEnabled(bool enabled);
    void setFilter(const QString &filter);
    void setDescription(const QString &description);

    // The network of the filter text, parsed on the first call.
    const Network &network() const;
    // False for a disabled rule; otherwise whether the address lies in the network.
    bool matches(const QHostAddress &address) const;

private:
    QSharedDataPointer<IpFilterEntryData> d;
};

#endif
