/*
 * Turns a tunnel status into its text form, one fixed string for each named value; a value outside
 * the enum falls through to its number.
 */
#include "features/vpn/platform/vpn_connection_status.h"

namespace vexo {

QString toText(VpnConnectionStatus status)
{
    switch (status) {
    case VpnConnectionStatus::disconnected:
        return QStringLiteral("VpnConnectionStatus.disconnected");
    case VpnConnectionStatus::connecting:
        return QStringLiteral("VpnConnectionStatus.connecting");
    case VpnConnectionStatus::connected:
        return QStringLiteral("VpnConnectionStatus.connected");
    case VpnConnectionStatus::disconnecting:
        return QStringLiteral("VpnConnectionStatus.disconnecting");
    case VpnConnectionStatus::error:
        return QStringLiteral("VpnConnectionStatus.error");
    }
    // A cast value with no enumerator, such as 7, gives "VpnConnectionStatus.7".
    return QStringLiteral("VpnConnectionStatus.%1").arg(static_cast<int>(status));
}

} // namespace vexo
