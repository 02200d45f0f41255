/*
 * Reads a node's tunnel configuration from the service's data object, requiring the server address
 * and the WireGuard text.
 */
#include "features/vpn/data/vpn_config.h"

#include "core/json/json_members.h"

namespace vexo {

VpnConfig VpnConfig::fromJson(const QJsonObject &json)
{
    json::optionalString(json, QStringLiteral("device_id")); // checked, not used
    VpnConfig config;
    // Either required member missing, or present but not a string, fails the whole configuration.
    config.serverAddress = json::requiredString(json, QStringLiteral("server_address"));
    config.wgConfig = json::requiredString(json, QStringLiteral("wg_config"));
    return config;
}

} // namespace vexo
