#pragma once

#include "dev_database.h"

#include <QList>
#include <QString>

namespace vexo::devserver {

// "host:port", with an IPv6 host in brackets.
QString endpointText(const QString &host, int port);

// A device's complete tunnel configuration for one node.
QString clientConfig(const NodeRecord &node, const QString &devicePrivateKey, const QString &deviceAddress);

// The node's side: one [Peer] section per device, in the form `wg syncconf` reads.
QString peerSections(const QList<DeviceRecord> &devices);

} // namespace vexo::devserver
