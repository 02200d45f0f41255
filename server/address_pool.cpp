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

std::optional<QHostAddress> AddressPool::firstFree(const QSet<quint32> &taken) const
{
    const quint64 size = quint64(1) << (32 - m_prefix);
    // Skip the network address and the node's own address; stop before the broadcast address.
    for (quint64 offset = 2; offset + 1 < size; ++offset) {
        const auto candidate = static_cast<quint32>(m_network + offset);
        if (!taken.contains(candidate))
            return QHostAddress(candidate);
    }
    return std::nullopt;
}

} // namespace vexo::devserver
