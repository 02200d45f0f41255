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

    // Addresses as offsets from the network address: devices get 2 up to the last before broadcast.
    static constexpr qint64 firstDeviceOffset = 2;
    qint64 lastDeviceOffset() const;
    QHostAddress at(qint64 offset) const;
    std::optional<qint64> offsetOf(const QHostAddress &address) const;

private:
    AddressPool(quint32 network, int prefix);
    quint32 m_network;
    int m_prefix;
};

} // namespace vexo::devserver
