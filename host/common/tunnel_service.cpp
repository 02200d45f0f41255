/*
 * Installs, removes and reports the tunnel services kept in HostState, and in real mode drives a
 * RealTunnel for each one. Tunnel names are checked before use because they become an interface
 * name and part of a log file path. Install and uninstall keep the service record and the live
 * interface in step. The record holds the namespace and policy rules that a later takeDown needs.
 */
#include "tunnel_service.h"

#include "host_failure.h"
#include "real_tunnel.h"
#include "wireguard_config.h"

#include <QFileInfo>
#include <QRegularExpression>

namespace vexo::host {

namespace {

// Each tunnel's wireguard-go output goes to its own file: tunnel wg0 logs to
// <logDirectory>/wireguard-go-wg0.log.
RealTunnel realTunnel(const HostState &state, const QString &tunnel, const QString &netns)
{
    return RealTunnel(tunnel, netns, state.logDirectory() + QStringLiteral("/wireguard-go-%1.log").arg(tunnel));
}

} // namespace

bool isValidTunnelName(const QString &name)
{
    static const QRegularExpression valid(QStringLiteral("^[A-Za-z0-9_=+.-]{1,32}$"));
    // "." and ".." match the character class but would act as path components in the log file
    // name.
    return valid.match(name).hasMatch() && name != QLatin1String(".") && name != QLatin1String("..");
}

QString tunnelNameFromConfigPath(const QString &path)
{
    const QString fileName = QFileInfo(path).fileName();
    if (!fileName.endsWith(QLatin1String(".conf"), Qt::CaseInsensitive))
        throw HostFailure(QStringLiteral("The configuration file name must end in .conf: %1").arg(path));
    // Removes the five suffix characters whatever their case: "Home.CONF" gives "Home".
    const QString name = fileName.chopped(5);
    if (!isValidTunnelName(name))
        throw HostFailure(QStringLiteral("\"%1\" is not a valid tunnel name").arg(name));
    return name;
}

void installTunnelService(const HostState &state, const QString &tunnel, const QString &configPath)
{
    if (!isValidTunnelName(tunnel))
        throw HostFailure(QStringLiteral("\"%1\" is not a valid tunnel name").arg(tunnel));
    const QString path = QFileInfo(configPath).absoluteFilePath();
    // Parsed before anything is torn down, so an invalid file leaves an installed service as it
    // was.
    const WireGuardConfig config = readWireGuardConfig(path);

    ServiceRecord record;
    record.name = serviceNameForTunnel(tunnel);
    record.tunnel = tunnel;
    record.configPath = path;
    record.state = QStringLiteral("RUNNING");
    record.mode = state.mode();

    if (record.mode == HostMode::Real) {
        record.netns = state.netns();
        // The old interface and its policy rules go first, so bringUp starts from nothing. bringUp
        // throws on failure, so the record is saved only once it returns.
        uninstallTunnelService(state, tunnel);
        record.policyRules = realTunnel(state, tunnel, record.netns).bringUp(config);
    }
    state.saveService(record);
}

void uninstallTunnelService(const HostState &state, const QString &tunnel)
{
    if (!isValidTunnelName(tunnel))
        throw HostFailure(QStringLiteral("\"%1\" is not a valid tunnel name").arg(tunnel));
    const QString name = serviceNameForTunnel(tunnel);
    const auto record = state.service(name);
    // A record keeps the mode and namespace it was installed with, so a later change of host mode
    // still takes down the right interface. Without a record, the host's current settings are used
    // and no policy rules are known.
    const HostMode mode = record ? record->mode : state.mode();
    if (mode == HostMode::Real) {
        const QString netns = record ? record->netns : state.netns();
        realTunnel(state, tunnel, netns).takeDown(record ? record->policyRules : QStringList());
    }
    state.removeService(name);
}

QString serviceStateWord(const HostState &state, const ServiceRecord &record)
{
    // Real mode asks the interface itself. The stored state word is used only in simulated mode.
    if (record.mode == HostMode::Real) {
        return realTunnel(state, record.tunnel, record.netns).isUp() ? QStringLiteral("RUNNING")
                                                                     : QStringLiteral("STOPPED");
    }
    return record.state;
}

} // namespace vexo::host
