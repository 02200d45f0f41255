#pragma once

#include "dev_database.h"

#include <QList>
#include <QString>

namespace vexo::devserver {

// True when the text holds a control character (a line break, for one), which would let a value add
// lines of its own to a configuration.
bool hasControlCharacter(const QString &text);

// "host:port", with an IPv6 host in brackets.
QString endpointText(const QString &host, int port);

// A device's complete tunnel configuration for one node.
QString clientConfig(const NodeRecord &node, const QString &devicePrivateKey, const QString &deviceAddress);

// The node's side: one [Peer] section per device, for `wg addconf`.
QString peerSections(const QList<DeviceRecord> &devices);

// The node's whole configuration, [Interface] with its private key and listen port and then its peers,
// for `wg syncconf`, which replaces all of the interface's settings.
QString nodeConfig(const NodeRecord &node, const QList<DeviceRecord> &devices);

} // namespace vexo::devserver
