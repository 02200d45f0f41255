#pragma once

#include <QHostAddress>
#include <QSet>
#include <QString>

#include <optional>

namespace vexo::devserver {

// A node's IPv4 address pool in CIDR form. The first host address is the node's own tunnel
// address; the devices get the others, one each.
class AddressPool {
public:
    // None unless the text is an IPv4 network with a prefix of at most 30 (room for the node and a device).
    static std::optional<AddressPool> parse(const QString &cidr);

    QString text() const;
    bool contains(const QHostAddress &address) const;
    // The lowest address that is neither the node's nor in `taken`; none when the pool is full.
    std::optional<QHostAddress> firstFree(const QSet<quint32> &taken) const;

private:
    AddressPool(quint32 network, int prefix);
    quint32 m_network;
    int m_prefix;
};

} // namespace vexo::devserver
