#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>

namespace vexo::host {

// A tunnel configuration as the tunnel service reads it: the [Interface] with its keys and
// addresses, and any number of [Peer] sections.
struct WireGuardConfig {
    QStringList addresses;  // "10.0.0.2/32": the interface's own addresses, host part kept
    QStringList dns;        // read and checked, not applied on this host
    std::optional<int> mtu;
    QString table;          // empty: routes in the main table, "off": none, or a table number
    std::optional<quint32> fwMark;
    QStringList allowedIps; // every peer's networks, host bits cleared, without repeats
    int peerCount = 0;
    // The device part only ("wg setconf" form). Holds the private key: it goes to wg on its
    // standard input and nowhere else.
    QByteArray deviceConfig;
};

// Checks the text and gives its parts. HostFailure with the line number on the first fault;
// the message never quotes a key.
WireGuardConfig parseWireGuardConfig(const QByteArray &text);
WireGuardConfig readWireGuardConfig(const QString &path);

struct IpNetwork {
    QString address;
    int prefixLength = 0;
    bool ipv6 = false;
    QString text() const { return address + QLatin1Char('/') + QString::number(prefixLength); }
};

// "10.1.2.3/24", or an address alone (a host network). With clearHostBits, "10.1.2.3/24" gives
// 10.1.2.0/24.
std::optional<IpNetwork> parseIpNetwork(const QString &text, bool clearHostBits);

} // namespace vexo::host
