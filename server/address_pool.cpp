/*
 * Parses and holds an IPv4 network in CIDR form and converts between host addresses and their
 * numeric offsets from the network address. Callers can then hand out addresses by number and turn
 * stored address text back into numbers.
 */
#include "address_pool.h"

namespace vexo::devserver {

AddressPool::AddressPool(quint32 network, int prefix)
    : m_network(network)
    , m_prefix(prefix)
{
}

std::optional<AddressPool> AddressPool::parse(const QString &cidr)
{
    if (!cidr.contains(QLatin1Char('/')))
        return std::nullopt;
    const auto [address, prefix] = QHostAddress::parseSubnet(cidr.trimmed());
    if (address.protocol() != QHostAddress::IPv4Protocol || prefix < 0 || prefix > 30)
        return std::nullopt;
    // The address must be the network itself, so the text says exactly which addresses are handed out.
    const quint32 mask = prefix == 0 ? 0 : ~quint32(0) << (32 - prefix);
    if ((address.toIPv4Address() & mask) != address.toIPv4Address())
        return std::nullopt;
    return AddressPool(address.toIPv4Address(), prefix);
}

QString AddressPool::text() const
{
    return QStringLiteral("%1/%2").arg(QHostAddress(m_network).toString()).arg(m_prefix);
}

bool AddressPool::contains(const QHostAddress &address) const
{
    return address.isInSubnet(QHostAddress(m_network), m_prefix);
}

qint64 AddressPool::lastDeviceOffset() const
{
    // For prefix 24 this gives 256 - 2 = 254, the last address before broadcast. The 64-bit shift
    // keeps small prefixes from overflowing.
    return (qint64(1) << (32 - m_prefix)) - 2;
}

QHostAddress AddressPool::at(qint64 offset) const
{
    return QHostAddress(static_cast<quint32>(m_network + offset));
}

std::optional<qint64> AddressPool::offsetOf(const QHostAddress &address) const
{
    if (address.protocol() != QHostAddress::IPv4Protocol || !contains(address))
        return std::nullopt;
    return qint64(address.toIPv4Address()) - m_network;
}

} // namespace vexo::devserver
