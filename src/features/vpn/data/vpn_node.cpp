/*
 * Validates one node object from the service and keeps only the members the app uses.
 */
#include "features/vpn/data/vpn_node.h"

#include "core/json/json_members.h"

namespace vexo {

VpnNode VpnNode::fromJson(const QJsonObject &json)
{
    VpnNode node;
    node.id = json::requiredString(json, QStringLiteral("id"));
    // nameZh and status must be present strings but are dropped. sortOrder and isPremium are only
    // type-checked, and only when present.
    json::requiredString(json, QStringLiteral("nameZh"));
    node.nameEn = json::requiredString(json, QStringLiteral("nameEn"));
    node.countryCode = json::requiredString(json, QStringLiteral("countryCode"));
    json::requiredString(json, QStringLiteral("status"));
    node.flagEmoji = json::optionalString(json, QStringLiteral("flagEmoji"));
    json::optionalInteger(json, QStringLiteral("sortOrder"));
    json::optionalBool(json, QStringLiteral("isPremium"));
    return node;
}

} // namespace vexo
