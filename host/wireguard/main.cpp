// wireguard.exe: "/installtunnelservice <configuration file>" and
// "/uninstalltunnelservice <tunnel name>".
#include "host_state.h"
#include "program.h"
#include "tunnel_service.h"

namespace {

using namespace vexo::host;

// Case-insensitive match of a whole argument against a command word.
bool is(const QString &arg, const char *command)
{
    return arg.compare(QLatin1String(command), Qt::CaseInsensitive) == 0;
}

} // namespace

int main(int argc, char **argv)
{
    return runHostProgram(argc, argv, [](const QStringList &args) {
        // As the real one: it replaces a stopped tunnel but refuses a running one, and removing
        // a tunnel that is not installed fails.
        if (args.size() == 2 && is(args.at(0), "/installtunnelservice")) {
            const HostState state = HostState::fromEnvironment();
            const QString tunnel = tunnelNameFromConfigPath(args.at(1));
            const auto record = state.service(serviceNameForTunnel(tunnel));
            // Any state other than STOPPED counts as running, the pending states included. A
            // missing record or a stopped one lets the install go ahead and replace it.
            if (record && serviceStateWord(state, *record) != QLatin1String("STOPPED")) {
                writeErr(QStringLiteral("Tunnel already installed and running\r\n"));
                return kFailureExitCode;
            }
            installTunnelService(state, tunnel, args.at(1));
            return 0;
        }
        if (args.size() == 2 && is(args.at(0), "/uninstalltunnelservice")) {
            const HostState state = HostState::fromEnvironment();
            // The missing-service error is reported only for a valid tunnel name that has no
            // service. An invalid name is passed on to uninstallTunnelService unchecked.
            if (isValidTunnelName(args.at(1)) && !state.service(serviceNameForTunnel(args.at(1)))) {
                writeErr(QStringLiteral("The specified service does not exist as an installed service. (1060)\r\n"));
                return kFailureExitCode;
            }
            uninstallTunnelService(state, args.at(1));
            return 0;
        }
        // Any other command line is echoed back with both supported forms, and the program fails.
        writeErr(QStringLiteral("wireguard.exe: unsupported command line: %1\r\n"
                                "Usage: wireguard.exe /installtunnelservice <configuration file>\r\n"
                                "       wireguard.exe /uninstalltunnelservice <tunnel name>\r\n")
                     .arg(args.join(QLatin1Char(' '))));
        return kFailureExitCode;
    });
}
