#pragma once

#include <QMetaType>
#include <QString>

namespace vexo {

// The tunnel's status as the user sees it. The order is fixed: screens pick labels by index.
enum class VpnConnectionStatus {
    disconnected = 0,
    connecting = 1,
    connected = 2,
    disconnecting = 3,
    error = 4,
};

// "VpnConnectionStatus." followed by the value's name.
// (Not named toString: QtTest looks that name up for its own messages and wants char *.)
QString toText(VpnConnectionStatus status);

} // namespace vexo

Q_DECLARE_METATYPE(vexo::VpnConnectionStatus)
