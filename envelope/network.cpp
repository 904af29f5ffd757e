/*
 * Turns a textual address rule into sixteen address bytes and sixteen mask bytes, then checks
 * peers by masking and comparing. The constructor picks a parser by the shape of the text, and
 * each parser fills m_kind, m_address and m_mask. IPv4 data occupies the first four bytes with the
 * rest zero, which lets one loop compare both families. Stored address bytes are zero wherever the
 * mask is zero; matches() depends on that.
 */
#include "network.h"

#include <QStringList>
#include <QtDebug>

namespace {

// Puts an address into the form rules are kept in: IPv4 bytes, or 16 IPv6 bytes; mapped IPv4
// addresses fold into IPv4 so that peers of a dual-stack listener match IPv4 rules.
bool addressBytes(const QHostAddress &address, std::array<quint8, 16> &bytes, int &protocol)
{
    bytes.fill(0);
    bool isV4 = false;
    const quint32 v4 = address.toIPv4Address(&isV4);
    if (isV4 && address.protocol() == QAbstractSocket::IPv6Protocol) {
        // toIPv4Address also accepts "::" style forms; fold only real ::ffff:a.b.c.d addresses.
        const Q_IPV6ADDR v6 = address.toIPv6Address();
        bool mapped = v6[10] == 0xff && v6[11] == 0xff;
        for (int i = 0; i < 10 && mapped; ++i)
            mapped = v6[i] == 0;
        isV4 = mapped;
    }
    if (isV4) {
        bytes[0] = quint8(v4 >> 24);
        bytes[1] = quint8(v4 >> 16);
        bytes[2] = quint8(v4 >> 8);
        bytes[3] = quint8(v4);
        protocol = 4;
        return true;
    }
    // Only the sixteen bytes are taken, so a scope id such as the one in fe80::1%eth0 plays no
    // part in matching.
    if (address.protocol() == QAbstractSocket::IPv6Protocol) {
        const Q_IPV6ADDR v6 = address.toIPv6Address();
        for (int i = 0; i < 16; ++i)
            bytes[size_t(i)] = v6[i];
        protocol = 6;
        return true;
    }
    return false;
}

bool parseNumber(const QString &part, int base, int max, int &value)
{
    // The length limit keeps toInt from overflowing: at most 999 in decimal and 0xffff in hex.
    if (part.isEmpty() || part.size() > (base == 10 ? 3 : 4))
        return false;
    // Checked by hand because toInt would also accept a sign, as in "+5".
    for (const QChar c : part) {
        const bool digit = c >= QLatin1Char('0') && c <= QLatin1Char('9');
        const bool hex = (c >= QLatin1Char('a') && c <= QLatin1Char('f')) || (c >= QLatin1Char('A') && c <= QLatin1Char('F'));
        if (!digit && !(base == 16 && hex))
            return false;
    }
    value = part.toInt(nullptr, base);
    return value <= max;
}

} // namespace

Network::Network(const QString &text)
    : m_text(text)
{
    const QString t = text.trimmed();
    bool ok = false;
    if (t == QLatin1String("*")) {
        m_kind = Any;
        ok = true;
    } else if (t.contains(QLatin1Char('/'))) {
        const QPair<QHostAddress, int> subnet = QHostAddress::parseSubnet(t);
        if (!subnet.first.isNull() && subnet.second >= 0) {
            setAddress(subnet.first, subnet.second);
            ok = m_kind != Invalid;
        }
    } else if (t.contains(QLatin1Char('*'))) {
        ok = parseWildcard(t);
    } else if (!t.isEmpty()) {
        QHostAddress address;
        if (address.setAddress(t)) {
            setAddress(address, address.protocol() == QAbstractSocket::IPv4Protocol ? 32 : 128);
            ok = m_kind != Invalid;
        }
    }
    if (!ok) {
        m_kind = Invalid;
        qWarning().noquote() << "Network::Network: not a network:" << text;
    }
}

void Network::setPrefixMask(int bytes, int prefixLength)
{
    m_mask.fill(0);
    for (int i = 0; i < bytes; ++i) {
        // Bits of this byte covered by the prefix. For /20 the bytes get 8, 8, 4 and 0 bits;
        // 0xff00 >> 4 is 0x0ff0, whose low byte is 0xf0, so the mask is 255.255.240.0.
        const int bits = qBound(0, prefixLength - i * 8, 8);
        m_mask[size_t(i)] = quint8(0xff00 >> bits);
    }
}

void Network::setAddress(const QHostAddress &address, int prefixLength)
{
    if (address.protocol() == QAbstractSocket::IPv4Protocol) {
        const quint32 v4 = address.toIPv4Address();
        m_address.fill(0);
        m_address[0] = quint8(v4 >> 24);
        m_address[1] = quint8(v4 >> 16);
        m_address[2] = quint8(v4 >> 8);
        m_address[3] = quint8(v4);
        m_kind = IPv4;
        setPrefixMask(4, prefixLength);
    } else if (address.protocol() == QAbstractSocket::IPv6Protocol) {
        const Q_IPV6ADDR v6 = address.toIPv6Address();
        for (int i = 0; i < 16; ++i)
            m_address[size_t(i)] = v6[i];
        m_kind = IPv6;
        setPrefixMask(16, prefixLength);
        // Must follow the mask, since folding tests and moves mask bytes too.
        foldMappedIPv4();
    }
    for (size_t i = 0; i < m_address.size(); ++i)
        m_address[i] &= m_mask[i];
}

void Network::foldMappedIPv4()
{
    // A rule inside ::ffff:0:0/96 is an IPv4 rule written the IPv6 way.
    for (int i = 0; i < 12; ++i) {
        // A prefix shorter than 96 also covers addresses that are not mapped, so such a rule stays
        // IPv6.
        if (m_mask[size_t(i)] != 0xff)
            return;
    }
    for (int i = 0; i < 10; ++i) {
        if (m_address[size_t(i)] != 0)
            return;
    }
    if (m_address[10] != 0xff || m_address[11] != 0xff)
        return;
    for (int i = 0; i < 4; ++i) {
        m_address[size_t(i)] = m_address[size_t(12 + i)];
        m_mask[size_t(i)] = m_mask[size_t(12 + i)];
    }
    for (int i = 4; i < 16; ++i) {
        m_address[size_t(i)] = 0;
        m_mask[size_t(i)] = 0;
    }
    m_kind = IPv4;
}

bool Network::parseWildcard(const QString &text)
{
    m_address.fill(0);
    m_mask.fill(0);
    return text.contains(QLatin1Char(':')) ? parseWildcard6(text) : parseWildcard4(text);
}

bool Network::parseWildcard4(const QString &text)
{
    const QStringList parts = text.split(QLatin1Char('.'));
    // A short text must end in a star, so "10.*" passes and "10.1" does not reach a mask. The
    // octets left out keep the zero mask set by parseWildcard.
    if (parts.size() > 4 || (parts.size() < 4 && parts.last() != QLatin1String("*")))
        return false;
    for (int i = 0; i < parts.size(); ++i) {
        if (parts.at(i) == QLatin1String("*"))
            continue;
        int value = 0;
        if (!parseNumber(parts.at(i), 10, 255, value))
            return false;
        m_address[size_t(i)] = quint8(value);
        m_mask[size_t(i)] = 0xff;
    }
    m_kind = IPv4;
    return true;
}

bool Network::parseWildcard6(const QString &text)
{
    // Groups left and right of an optional "::"; the gap between them holds literal zeros.
    const int gap = text.indexOf(QLatin1String("::"));
    // Starting one character further on also rejects ":::".
    if (gap >= 0 && text.indexOf(QLatin1String("::"), gap + 1) >= 0)
        return false;
    const auto groupsOf = [](const QString &s) { return s.isEmpty() ? QStringList() : s.split(QLatin1Char(':')); };
    const QStringList left = groupsOf(gap >= 0 ? text.left(gap) : text);
    const QStringList right = gap >= 0 ? groupsOf(text.mid(gap + 2)) : QStringList();
    QStringList groups = left;
    if (gap >= 0) {
        // The "::" has to stand for at least one group, which leaves room for seven written ones.
        if (left.size() + right.size() > 7)
            return false;
        for (int i = left.size() + right.size(); i < 8; ++i)
            groups << QStringLiteral("0");
        groups << right;
    } else if (groups.size() < 8) {
        // Without "::" a short text needs a final star, which is then repeated: "2001:db8:*" gets
        // five more.
        if (groups.isEmpty() || groups.last() != QLatin1String("*"))
            return false;
        while (groups.size() < 8)
            groups << QStringLiteral("*");
    }
    if (groups.size() != 8)
        return false;
    for (int i = 0; i < 8; ++i) {
        if (groups.at(i) == QLatin1String("*"))
            continue;
        int value = 0;
        if (!parseNumber(groups.at(i), 16, 0xffff, value))
            return false;
        // High byte first, as in the address itself: group db8 becomes 0x0d and 0xb8.
        m_address[size_t(2 * i)] = quint8(value >> 8);
        m_address[size_t(2 * i + 1)] = quint8(value);
        m_mask[size_t(2 * i)] = 0xff;
        m_mask[size_t(2 * i + 1)] = 0xff;
    }
    m_kind = IPv6;
    // "::ffff:a00:*" expands to five zero groups, ffff, a00 and a star, and ends up as the IPv4
    // rule 10.0.*.*.
    foldMappedIPv4();
    return true;
}

bool Network::matches(const QHostAddress &address) const
{
    if (m_kind == Invalid)
        return false;
    std::array<quint8, 16> bytes;
    int protocol = 0;
    // Comes before the test for Any, so a null address does not match even "*".
    if (!addressBytes(address, bytes, protocol))
        return false;
    if (m_kind == Any)
        return true;
    if (protocol != (m_kind == IPv4 ? 4 : 6))
        return false;
    for (size_t i = 0; i < bytes.size(); ++i) {
        // For IPv4 the bytes from the fifth on are zero on both sides and pass.
        if ((bytes[i] & m_mask[i]) != m_address[i])
            return false;
    }
    return true;
}
