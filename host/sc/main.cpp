// sc.exe: the service manager's "query <service>".
#include "host_state.h"
#include "program.h"
#include "tunnel_service.h"

namespace {

using namespace vexo::host;

// Exit code for a query whose service has no record; the printed message carries the same number.
constexpr int kServiceDoesNotExist = 1060;

// Maps a state word to the number printed before it on the STATE line. Any word other than the
// three tested, including RUNNING or an unknown word, gives 4; e.g. "STOP_PENDING" gives 3.
int stateCode(const QString &word)
{
    if (word == QLatin1String("STOPPED"))
        return 1;
    if (word == QLatin1String("START_PENDING"))
        return 2;
    if (word == QLatin1String("STOP_PENDING"))
        return 3;
    return 4;
}

// Builds one query answer with CRLF line ends, and only RUNNING gets the stoppable controls line.
// For example, "STOPPED" gives "STATE : 1 STOPPED" followed by the NOT_STOPPABLE line.
QString queryBlock(const QString &serviceName, const QString &stateWord)
{
    const QString controls = stateWord == QLatin1String("RUNNING")
        ? QStringLiteral("(STOPPABLE, NOT_PAUSABLE, ACCEPTS_SHUTDOWN)")
        : QStringLiteral("(NOT_STOPPABLE, NOT_PAUSABLE, IGNORES_SHUTDOWN)");
    // %1 is the service name and %2 the state number; the last arg call fills %3 with the word and
    // %4 with the controls.
    return QStringLiteral("\r\n"
                          "SERVICE_NAME: %1 \r\n"
                          "        TYPE               : 10  WIN32_OWN_PROCESS  \r\n"
                          "        STATE              : %2  %3 \r\n"
                          "                                %4\r\n"
                          "        WIN32_EXIT_CODE    : 0  (0x0)\r\n"
                          "        SERVICE_EXIT_CODE  : 0  (0x0)\r\n"
                          "        CHECKPOINT         : 0x0\r\n"
                          "        WAIT_HINT          : 0x0\r\n")
        .arg(serviceName)
        .arg(stateCode(stateWord))
        .arg(stateWord, controls);
}

int query(const QString &serviceName)
{
    const HostState state = HostState::fromEnvironment();
    const auto record = state.service(serviceName);
    if (!record) {
        writeOut(QStringLiteral("[SC] EnumQueryServicesStatus:OpenService FAILED 1060:\r\n\r\n"
                                "The specified service does not exist as an installed service.\r\n\r\n"));
        return kServiceDoesNotExist; // the process sees it modulo 256
    }
    writeOut(queryBlock(record->name, serviceStateWord(state, *record)));
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    return runHostProgram(argc, argv, [](const QStringList &args) {
        // Only exactly two arguments with a case-insensitive "query" verb are served, and the
        // service name is passed on as typed.
        if (args.size() == 2 && args.at(0).compare(QLatin1String("query"), Qt::CaseInsensitive) == 0)
            return query(args.at(1));
        // Any other command line is echoed back joined by spaces, and the program fails.
        writeErr(QStringLiteral("sc.exe: unsupported command line: %1\r\nSupported: sc.exe query <service name>\r\n")
                     .arg(args.join(QLatin1Char(' '))));
        return kFailureExitCode;
    });
}
