#ifndef NETWORK_H
#define NETWORK_H

#include <QHostAddress>
#include <QString>

#include <array>

// A network given as text, which answers whether an address belongs to it. Accepted forms:
//   "*"                                  every address
//   "192.168.1.10", "fe80::1"            one address
//   "192.168.1.*", "10.*", "10.*.*.5"    IPv4 with "*" for any octet (missing trailing octets of a
//                                        text ending in "*" count as "*")
//   "2001:db8:*", "2001:db8::*:1"        IPv6 with "*" for any group, likewise
//   "10.0.0.0/8", "10.0.0.0/255.0.0.0", "2001:db8::/32"   subnets
// IPv4-mapped IPv6 addresses are compared as the IPv4 address they carry. Text that fits none of
// the forms gives a network that matches nothing.
class Network
{
public:
    Network() = default;
    explicit Network(const QString &text);

    bool isValid() const { return m_kind != Invalid; }
    QString text() const { return m_text; }
    bool matches(const QHostAddress &address) const;

private:
    enum Kind { Invalid, Any, IPv4, IPv6 };
    bool parseWildcard(const QString &text);
    bool parseWildcard4(const QString &text);
    bool parseWildcard6(const QString &text);
    void setAddress(const QHostAddress &address, int prefixLength);
    void setPrefixMask(int bytes, int prefixLength);
    void foldMappedIPv4();

    QString m_text;
    Kind m_kind = Invalid;
    std::array<quint8, 16> m_address {};
    std::array<quint8, 16> m_mask {};
};

#endif
