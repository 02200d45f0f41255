// schtasks.exe: "/Run /TN <task name>" starts a scheduled task in the background.
#include "host_state.h"
#include "program.h"

#include <QCoreApplication>
#include <QProcess>

namespace {

using namespace vexo::host;

// True when arg is one slash or dash followed by the name, compared case-insensitively. "/run" and
// "-RUN" match "Run", but "//Run" does not, because only the first character is dropped.
bool isSwitch(const QString &arg, const char *name)
{
    return (arg.startsWith(QLatin1Char('/')) || arg.startsWith(QLatin1Char('-')))
        && arg.mid(1).compare(QLatin1String(name), Qt::CaseInsensitive) == 0;
}

// Writes the schtasks-style argument error to standard error and returns the failure code, so a
// caller can return its result directly.
int syntaxError(const QString &message)
{
    writeErr(QStringLiteral("ERROR: %1\r\nType \"SCHTASKS /RUN /?\" for usage.\r\n").arg(message));
    return kFailureExitCode;
}

// Strips at most one leading backslash, checks the task exists, and asks the state for a run.
// Unless the request is ignored, it launches the runner detached with all three streams on the
// null device. The command then returns without waiting for the run.
int runTask(const QString &givenName)
{
    // Names may carry the root folder of the task library.
    const QString name = givenName.startsWith(QLatin1Char('\\')) ? givenName.mid(1) : givenName;
    const HostState state = HostState::fromEnvironment();
    // A given name of just "\" becomes empty here and is reported like any missing task.
    if (name.isEmpty() || !state.task(name)) {
        writeErr(QStringLiteral("ERROR: The system cannot find the file specified.\r\n"));
        return kFailureExitCode;
    }
    // A held task, or one that runs already, starts nothing now; the answer is the same.
    if (state.requestTaskRun(name) != RunRequest::Ignored) {
        QProcess runner;
        // The runner must sit in the same folder as this executable.
        runner.setProgram(QCoreApplication::applicationDirPath() + QStringLiteral("/vexo-host-task-runner"));
        runner.setArguments({QStringLiteral("--state"), state.directory(), QStringLiteral("--task"), name});
        runner.setStandardInputFile(QProcess::nullDevice());
        runner.setStandardOutputFile(QProcess::nullDevice());
        runner.setStandardErrorFile(QProcess::nullDevice());
        qint64 pid = 0;
        // If the launch fails, the run requested above is ended with kFileNotFoundResult before
        // the error is reported, so no runner is ever recorded for it.
        if (!runner.startDetached(&pid)) {
            state.finishTaskRun(name, kFileNotFoundResult);
            writeErr(QStringLiteral("ERROR: The task could not be started: %1\r\n").arg(runner.errorString()));
            return kFailureExitCode;
        }
        // The detached runner's process id is recorded against the task.
        state.setTaskRunner(name, pid);
    }
    // The success line quotes the name exactly as given, leading backslash included.
    writeOut(QStringLiteral("SUCCESS: Attempted to run the scheduled task \"%1\".\r\n").arg(givenName));
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    return runHostProgram(argc, argv, [](const QStringList &args) {
        // The first argument must be the Run switch, and the remaining arguments may only be /TN
        // with its value.
        if (args.isEmpty() || !isSwitch(args.at(0), "Run")) {
            writeErr(QStringLiteral("schtasks.exe: unsupported command line: %1\r\nSupported: schtasks.exe /Run /TN <task name>\r\n")
                         .arg(args.join(QLatin1Char(' '))));
            return kFailureExitCode;
        }
        std::optional<QString> taskName;
        for (qsizetype i = 1; i < args.size(); ++i) {
            // Each /TN consumes the following argument as its value. A /TN at the very end, a
            // second /TN, or any other argument ends with a syntax error.
            if (isSwitch(args.at(i), "TN")) {
                if (i + 1 >= args.size())
                    return syntaxError(QStringLiteral("Missing a value for option '/tn'."));
                if (taskName)
                    return syntaxError(QStringLiteral("Option 'tn' has already been specified."));
                taskName = args.at(++i);
            } else {
                return syntaxError(QStringLiteral("Invalid argument/option - '%1'.").arg(args.at(i)));
            }
        }
        if (!taskName)
            return syntaxError(QStringLiteral("Invalid syntax. Mandatory option 'tn' is missing."));
        return runTask(*taskName);
    });
}
