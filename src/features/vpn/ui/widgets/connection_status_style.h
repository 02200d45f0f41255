#pragma once

// How each connection status looks: the status label, the connect button's label and the colour
// both of them use. The one table of the dashboard.

#include "features/vpn/platform/vpn_connection_status.h"

#include <QColor>
#include <QString>

namespace vexo {

struct ConnectionStatusStyle {
    QString indicatorLabel;
    QString buttonLabel;
    QColor color;
};

const ConnectionStatusStyle &connectionStatusStyle(VpnConnectionStatus status);

// The button takes input only with an action and outside the two waiting states.
bool connectButtonEnabled(VpnConnectionStatus status, bool hasAction);

} // namespace vexo
