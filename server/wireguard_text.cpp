#include "wireguard_text.h"

#include <QHostAddress>

namespace vexo::devserver {

QString endpointText(const QString &host, int port)
{
    const bool ipv6 = QHostAddress(host).protocol() == QHostAddress::IPv6Protocol;
    return QStringLiteral("%1:%2").arg(ipv6 ? QStringLiteral("[%1]").arg(host) : host).arg(port);
}

QString clientConfig(const NodeRecord &node, const QString &devicePrivateKey, const QString &deviceAddress)
{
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
        .arg(devicePrivateKey, deviceAddress, node.dns, node.publicKey, node.allowedIps,
             endpointText(node.endpointHost, node.endpointPort));
}

QString peerSections(const QList<DeviceRecord> &devices)
{
    QString text;
    for (const DeviceRecord &device : devices) {
        if (!text.isEmpty())
            text += QLatin1Char('\n');
        // Only the generated id goes into the comment: names come from clients.
        text += QStringLiteral("# device %1\n[Peer]\nPublicKey = %2\nAllowedIPs = %3/32\n")
                    .arg(device.id, device.publicKey, device.address);
    }
    return text;
}

} // namespace vexo::devserver
