#pragma once

// The tunnel as a WireGuard for Windows tunnel service. The elevated work is done by two scheduled
// tasks that the installer creates (the default), by the bundled helper executable, or by
// wireguard.exe started elevated through PowerShell.

#include "features/vpn/platform/platform_failures.h"
#include "features/vpn/platform/process_runner.h"
#include "features/vpn/platform/vpn_platform.h"

#include <QPointer>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

namespace vexo {

class WindowsVpnPlatform final : public VpnPlatform, public std::enable_shared_from_this<WindowsVpnPlatform> {
public:
    // Fixed at construction. The defaults are the shipped configuration.
    struct Settings {
        Settings();

        // Where wireguard.exe is (direct mode only); by default beside the client executable.
        QString wireGuardExecutable;
        // Scheduled-task mode when true; otherwise the helper when it exists, else wireguard.exe.
        bool useScheduledTask = true;
        QString installTaskName;
        QString uninstallTaskName;
        // The configuration file that the install task reads.
        QString scheduledTaskConfigPath;
        // The folder of the configuration file in the two other modes.
        QString configDirectory;
        // The folder that holds the helper executable: the client executable's folder.
        QString applicationDirectory;
        // How programs are run and how the runner waits. Tests replace these.
        CommandRunner runner;
        PauseFunction pause;
    };

    // Operations keep the platform alive while they run, so it is always held by a shared_ptr.
    static std::shared_ptr<WindowsVpnPlatform> create();
    static std::shared_ptr<WindowsVpnPlatform> create(Settings settings);

    const Settings &settings() const { return m_settings; }

    QCoro::Task<> connect(VpnConfig config) override;
    QCoro::Task<> disconnect() override;
    QCoro::Task<VpnConnectionStatus> getStatus() override;
    std::unique_ptr<VpnStatusStream> watchStatus() override;

    static inline const QString tunnelName = QStringLiteral("vexo_vpn");
    static inline const QString tunnelServiceName = QStringLiteral("WireGuardTunnel$vexo_vpn");

private:
    friend class WindowsVpnPlatformProbe; // the runner's tests reach the private operations

    explicit WindowsVpnPlatform(Settings settings);

    static QString _defaultWireGuardExecutable();
    static QString _defaultScheduledTaskConfigPath();
    static QString _defaultConfigDirectory();

    // Which file the tunnel is installed from in the current mode.
    QString _configFile() const;
    static void _writeConfigFile(const QString &path, const QString &wgConfig);

    // Runner of outside programs.
    QCoro::Task<CommandResult> _defaultRun(QString executable, QStringList arguments);
    QCoro::Task<CommandResult> _runPowerShell(QString commandText);
    static QString _escapePowerShell(const QString &text);
    QCoro::Task<CommandResult> _runScheduledTaskAndWait(QString taskName);
    // The task's last run time; none when it cannot be read.
    QCoro::Task<std::optional<qint64>> _readLastRunTime(QString quotedTaskName);
    QCoro::Task<CommandResult> _runWireGuard(QStringList arguments);
    QCoro::Task<CommandResult> _runHelper(QStringList arguments);
    QCoro::Task<bool> _hasHelper();
    QString _bundledHelperExecutable() const;
    // Runs a scheduled task; a non-zero result is a CommandFailure.
    QCoro::Task<> runTask(QString taskName);
    static QStringList uninstallWireGuardArguments();
    // Runs the helper when there is one, else wireguard.exe; a non-zero exit is a CommandFailure.
    QCoro::Task<> runDirectly(bool hasHelper, QStringList helperArguments, QStringList wireGuardArguments);

    static QCoro::Task<> _statusLoop(std::shared_ptr<WindowsVpnPlatform> self, QPointer<VpnStatusStream> stream);

    const Settings m_settings;
};

} // namespace vexo
