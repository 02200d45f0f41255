#pragma once

#include <QJsonObject>
#include <QString>

namespace vexo {

// A node's tunnel configuration as the service hands it out.
struct VpnConfig {
    QString serverAddress;
    QString wgConfig; // complete WireGuard configuration text; holds the private key

    static VpnConfig fromJson(const QJsonObject &json);
};

} // namespace vexo
