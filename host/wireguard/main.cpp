// wireguard.exe: "/installtunnelservice <configuration file>" and
// "/uninstalltunnelservice <tunnel name>".
#include "host_state.h"
#include "program.h"
#include "tunnel_service.h"

namespace {

using namespace vexo::host;

bool is(const QString &arg, const char *command)
{
    return arg.compare(QLatin1String(command), Qt::CaseInsensitive) == 0;
}

} // namespace

int main(int argc, char **argv)
{
    return runHostProgram(argc, argv, [](const QStringList &args) {
        if (args.size() == 2 && is(args.at(0), "/installtunnelservice")) {
            installTunnelService(HostState::fromEnvironment(), tunnelNameFromConfigPath(args.at(1)), args.at(1));
            return 0;
        }
        if (args.size() == 2 && is(args.at(0), "/uninstalltunnelservice")) {
            uninstallTunnelService(HostState::fromEnvironment(), args.at(1));
            return 0;
        }
        writeErr(QStringLiteral("wireguard.exe: unsupported command line: %1\r\n"
                                "Usage: wireguard.exe /installtunnelservice <configuration file>\r\n"
                                "       wireguard.exe /uninstalltunnelservice <tunnel name>\r\n")
                     .arg(args.join(QLatin1Char(' '))));
        return kFailureExitCode;
    });
}
