/*
 * Maps each connection status to its labels and colour from one fixed table, and decides when the
 * connect button takes input.
 */
#include "features/vpn/ui/widgets/connection_status_style.h"

#include <array>

namespace vexo {

const ConnectionStatusStyle &connectionStatusStyle(VpnConnectionStatus status)
{
    static const QColor grey(0xFF757575);
    static const QColor orange(0xFFF57C00);
    static const QColor green(0xFF2E7D32);
    static const QColor red(0xFFC62828);
    // In the order of VpnConnectionStatus.
    static const std::array<ConnectionStatusStyle, 5> styles{{
        {QStringLiteral("Disconnected"), QStringLiteral("Connect"), grey},
        {QStringLiteral("Connecting"), QStringLiteral("Connecting..."), orange},
        {QStringLiteral("Connected"), QStringLiteral("Disconnect"), green},
        {QStringLiteral("Disconnecting"), QStringLiteral("Disconnecting..."), orange},
        {QStringLiteral("Error"), QStringLiteral("Retry"), red},
    }};
    // The enum value indexes the table; a value past the five rows makes at() throw
    // std::out_of_range.
    return styles.at(static_cast<std::size_t>(status));
}

bool connectButtonEnabled(VpnConnectionStatus status, bool hasAction)
{
    // Example: connected with an action is enabled, while connecting is disabled even with an
    // action.
    return hasAction && status != VpnConnectionStatus::connecting && status != VpnConnectionStatus::disconnecting;
}

} // namespace vexo
