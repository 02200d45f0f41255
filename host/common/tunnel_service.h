#pragma once

#include "host_state.h"

#include <QString>

namespace vexo::host {

// The tunnel service of a tunnel name: "WireGuardTunnel$<name>", installed from a
// configuration file. Simulated mode records it as running; real mode also brings up the
// interface <name> (in the host's network namespace, when one is set).

bool isValidTunnelName(const QString &name);
// The tunnel name a configuration file gives: its base name without ".conf".
QString tunnelNameFromConfigPath(const QString &path); // HostFailure if it makes no valid name

// Replaces an installed service of the same name. HostFailure when anything is wrong.
void installTunnelService(const HostState &state, const QString &tunnel, const QString &configPath);
// Removing a tunnel that is not installed is no failure.
void uninstallTunnelService(const HostState &state, const QString &tunnel);

// RUNNING, STOPPED, START_PENDING or STOP_PENDING. Real mode: RUNNING while the interface is up.
QString serviceStateWord(const HostState &state, const ServiceRecord &record);

} // namespace vexo::host
