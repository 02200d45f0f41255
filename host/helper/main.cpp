// vexo-windows-helper.exe: "install <tunnel name> <configuration file>" and
// "uninstall <tunnel name>". Also the action of the two installed scheduled tasks.
#include "host_state.h"
#include "program.h"
#include "tunnel_service.h"

// Dispatches the helper's two command lines, where args holds only the words after the program
// name: "install" with a tunnel name and a configuration file path, and "uninstall" with a tunnel
// name. Each builds a HostState from the environment, hands it to the tunnel service and returns 0
// once that call returns. Any other word count or verb prints the usage, echoing the given words,
// and returns kFailureExitCode.
int main(int argc, char **argv)
{
    using namespace vexo::host;
    return runHostProgram(argc, argv, [](const QStringList &args) {
        if (args.size() == 3 && args.at(0) == QLatin1String("install")) {
            installTunnelService(HostState::fromEnvironment(), args.at(1), args.at(2));
            return 0;
        }
        if (args.size() == 2 && args.at(0) == QLatin1String("uninstall")) {
            uninstallTunnelService(HostState::fromEnvironment(), args.at(1));
            return 0;
        }
        writeErr(QStringLiteral("vexo-windows-helper.exe: unsupported command line: %1\r\n"
                                "Usage: vexo-windows-helper.exe install <tunnel name> <configuration file>\r\n"
                                "       vexo-windows-helper.exe uninstall <tunnel name>\r\n")
                     .arg(args.join(QLatin1Char(' '))));
        return kFailureExitCode;
    });
}
