/*
 * Builds the WireGuard configuration text for both ends of a tunnel from database records. Every
 * string placed into the text goes through `checked`, which throws std::runtime_error on a control
 * character, so one bad value fails the whole text rather than adding lines of its own.
 * `clientConfig` uses `endpointText` for the peer address, and `nodeConfig` puts the node's
 * [Interface] block before the output of `peerSections`.
 */
#include "wireguard_text.h"

#include <QHostAddress>

#include <stdexcept>

namespace vexo::devserver {

namespace {

// Every value is checked on the way into a configuration, whatever checks it passed before.
const QString &checked(const QString &value)
{
    if (hasControlCharacter(value))
        throw std::runtime_error("a value for a WireGuard configuration holds a control character");
    return value;
}

} // namespace

bool hasControlCharacter(const QString &text)
{
    for (const QChar c : text) {
        // Other_Control covers \n, \r and \t; the Unicode line and paragraph separators belong to
        // other categories, so they are tested by value.
        if (c.category() == QChar::Other_Control || c == QChar::LineSeparator || c == QChar::ParagraphSeparator)
            return true;
    }
    return false;
}

QString endpointText(const QString &host, int port)
{
    // A host name does not parse as an address, so it stays unbracketed; "fd00::1" with 51820
    // gives "[fd00::1]:51820".
    const bool ipv6 = QHostAddress(host).protocol() == QHostAddress::IPv6Protocol;
    return QStringLiteral("%1:%2").arg(ipv6 ? QStringLiteral("[%1]").arg(host) : host).arg(port);
}

QString clientConfig(const NodeRecord &node, const QString &devicePrivateKey, const QString &deviceAddress)
{
    // "/32" is appended here, so `deviceAddress` is expected without a prefix length.
    return QStringLiteral("[Interface]\n"
                          "PrivateKey = %1\n"
                          "Address = %2/32\n"
                          "DNS = %3\n"
                          "\n"
                          "[Peer]\n"
                          "PublicKey = %4\n"
                          "AllowedIPs = %5\n"
                          "Endpoint = %6\n"
                          "PersistentKeepalive = 25\n")
        .arg(checked(devicePrivateKey), checked(deviceAddress), checked(node.dns), checked(node.publicKey),
             checked(node.allowedIps), checked(endpointText(node.endpointHost, node.endpointPort)));
}

QString peerSections(const QList<DeviceRecord> &devices)
{
    QString text;
    for (const DeviceRecord &device : devices) {
        // A blank line goes between sections but not before the first, and an empty list gives an
        // empty string.
        if (!text.isEmpty())
            text += QLatin1Char('\n');
        // Only the generated id goes into the comment: names come from clients.
        text += QStringLiteral("# device %1\n[Peer]\nPublicKey = %2\nAllowedIPs = %3/32\n")
                    .arg(checked(device.id), checked(device.publicKey), checked(device.address));
    }
    return text;
}

QString nodeConfig(const NodeRecord &node, const QList<DeviceRecord> &devices)
{
    // The node listens on the same port that clients are given as their endpoint; the port is an
    // int, so it is not passed through `checked`.
    QString text = QStringLiteral("[Interface]\nPrivateKey = %1\nListenPort = %2\n")
                       .arg(checked(node.privateKey))
                       .arg(node.endpointPort);
    const QString peers = peerSections(devices);
    // With no devices the text ends after the [Interface] block, with no trailing blank line.
    if (!peers.isEmpty())
        text += QLatin1Char('\n') + peers;
    return text;
}

} // namespace vexo::devserver
