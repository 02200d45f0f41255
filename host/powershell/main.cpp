// powershell.exe: "-NoProfile -ExecutionPolicy Bypass -Command <text>".
#include "host_state.h"
#include "program.h"
#include "ps_script.h"

namespace {

using namespace vexo::host;

// Echoes the whole command line back on standard error with the one form this host accepts, and
// returns kFailureExitCode; every rejected shape of the command line ends here.
int unsupported(const QStringList &args)
{
    writeErr(QStringLiteral("powershell.exe: unsupported command line: %1\r\n"
                            "Supported: powershell.exe [-NoProfile] [-NonInteractive] [-ExecutionPolicy <policy>] -Command <text>\r\n")
                 .arg(args.join(QLatin1Char(' '))));
    return kFailureExitCode;
}

} // namespace

int main(int argc, char **argv)
{
    return runHostProgram(argc, argv, [](const QStringList &args) {
        // Execution policy names are checked case-insensitively against this list and then
        // ignored; a name outside it, or no name at all, rejects the command line.
        static const QStringList policies{QStringLiteral("bypass"), QStringLiteral("unrestricted"), QStringLiteral("remotesigned"),
                                          QStringLiteral("allsigned"), QStringLiteral("restricted"), QStringLiteral("default"),
                                          QStringLiteral("undefined")};
        for (qsizetype i = 0; i < args.size(); ++i) {
            const QString &arg = args.at(i);
            // Options may begin with '-' or '/', so "/NoProfile" equals "-NoProfile"; a bare word
            // anywhere before -Command rejects the whole line.
            if (!arg.startsWith(QLatin1Char('-')) && !arg.startsWith(QLatin1Char('/')))
                return unsupported(args);
            // Names match whole and case-insensitively, so "-NOPROFILE" passes but an abbreviation
            // such as "-NoP" does not.
            const QString option = arg.mid(1).toLower();
            if (option == QLatin1String("noprofile") || option == QLatin1String("noninteractive")
                || option == QLatin1String("nologo")) {
                continue;
            }
            if (option == QLatin1String("executionpolicy")) {
                if (++i >= args.size() || !policies.contains(args.at(i).toLower()))
                    return unsupported(args);
                continue;
            }
            if (option == QLatin1String("command")) {
                // Everything after -Command is the command text, joined by spaces.
                const QStringList rest = args.mid(i + 1);
                if (rest.isEmpty())
                    return unsupported(args);
                // The script's exit code becomes the process exit code.
                return runPowerShellCommand(HostState::fromEnvironment(), rest.join(QLatin1Char(' ')));
            }
            return unsupported(args);
        }
        // A command line without -Command, including an empty one, is rejected.
        return unsupported(args);
    });
}
