// vexo-host-setup: what an installer does on the host (the two scheduled tasks, the host
// mode), plus the switches tests use to make a task fail, hang or take its time.
#include "host_failure.h"
#include "host_state.h"
#include "program.h"
#include "task_xml.h"
#include "tunnel_service.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

namespace {

using namespace vexo::host;

// The installer's task definitions, and the file their actions name on Windows.
const QStringList kTaskDefinitionFiles = {QStringLiteral("vexo-vpn-install-tunnel.xml"),
                                          QStringLiteral("vexo-vpn-uninstall-tunnel.xml")};
// Passed in the placement as the configuration path the task actions name, next to the local
// configuration path chosen below.
const QString kWindowsConfigPath = QStringLiteral("C:\\ProgramData\\VEXO VPN\\vexo_vpn.conf");

// Appended, trimmed, after the message of every usage error.
const char *const kUsage =
    "usage: vexo-host-setup [--state <folder>] <command>\n"
    "commands:\n"
    "  install-tasks [--config <file>] [--mode simulated|real] [--netns <name>] [--definitions <folder>]\n"
    "                              create the install and uninstall tunnel tasks from the installer's\n"
    "                              Task Scheduler XML (the default)\n"
    "  create-task <name> <program> [<argument>...]\n"
    "  delete-task <name>\n"
    "  fail <task> <result>        runs of the task end with this result, doing nothing\n"
    "  hang <task>                 runs of the task wait until released\n"
    "  hold <task>                 a condition keeps starts of the task from starting at all\n"
    "  queue <task>                starts of the task wait as Queued until released\n"
    "  release <task>              undo fail, hang, hold and queue\n"
    "  decline-elevation on|off    the user declines every elevation prompt\n"
    "  progress-records on|off     PowerShell writes progress records as CLIXML to standard error\n"
    "  service-state <service> RUNNING|STOPPED|START_PENDING|STOP_PENDING   (simulated mode)\n"
    "  status                      print the tasks and services\n";

// Never returns: it throws a HostFailure holding the message and then the usage text, and whoever
// catches it does the reporting.
[[noreturn]] void usageError(const QString &what)
{
    throw HostFailure(what + QStringLiteral("\n") + QString::fromLatin1(kUsage).trimmed());
}

// Parses a signed decimal 64-bit number. Text that does not parse, including empty text, becomes a
// usage error instead of a zero.
qint64 toNumber(const QString &text)
{
    bool ok = false;
    const qint64 value = text.toLongLong(&ok);
    if (!ok)
        usageError(QStringLiteral("Not a number: %1").arg(text));
    return value;
}

// Throws when the task is unknown, so hooks are never set for a name with no task.
void requireTask(const HostState &state, const QString &name)
{
    if (!state.task(name))
        throw HostFailure(QStringLiteral("No task named \"%1\"").arg(name));
}

// Options come as option and value pairs in any order, and a repeated option overrides the earlier
// one. Both definition files are read before the settings are saved or any task is created.
int installTasks(const HostState &state, QStringList args)
{
    QString configPath = HostState::defaultConfigPath();
    HostMode mode = HostMode::Simulated;
    QString netns;
    QString definitions = QStringLiteral(VEXO_TASK_DEFINITIONS_DIR);
    while (!args.isEmpty()) {
        const QString option = args.takeFirst();
        // The value is checked before the option name, so a trailing option with no value is
        // reported as missing its value even when the option itself is unknown.
        if (args.isEmpty())
            usageError(QStringLiteral("%1 needs a value").arg(option));
        const QString value = args.takeFirst();
        if (option == QLatin1String("--config"))
            configPath = QFileInfo(value).absoluteFilePath();
        else if (option == QLatin1String("--mode"))
            mode = parseHostMode(value);
        else if (option == QLatin1String("--netns"))
            netns = value;
        else if (option == QLatin1String("--definitions"))
            definitions = value;
        else
            usageError(QStringLiteral("Unknown option %1").arg(option));
    }
    // The tunnel name is used only to report the service name in the summary below.
    const QString tunnel = tunnelNameFromConfigPath(configPath);
    const TaskXmlPlacement placement{QCoreApplication::applicationDirPath(), kWindowsConfigPath, configPath};
    QList<TaskDefinition> tasks;
    for (const QString &file : kTaskDefinitionFiles)
        tasks.append(readTaskXml(QDir(definitions).filePath(file), placement));

    state.saveSettings(mode, netns);
    for (const TaskDefinition &task : tasks)
        state.createTask(task);
    // %5 stays empty unless a network namespace was given, e.g. " (network namespace ns1)".
    writeOut(QStringLiteral("State folder: %1\nConfiguration file: %2\nService: %3\nMode: %4%5\n")
                 .arg(state.directory(), configPath, serviceNameForTunnel(tunnel), hostModeWord(mode),
                      netns.isEmpty() ? QString() : QStringLiteral(" (network namespace %1)").arg(netns)));
    return 0;
}

// Lists tasks from tasks/<entry>/definition and services from the files under services, skipping
// any entry whose key-value file cannot be read. Names come from each file's name key, not from
// the entry name.
int status(const HostState &state)
{
    const QDir tasks(state.directory() + QStringLiteral("/tasks"));
    for (const QString &entry : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        const auto values = readKeyValues(tasks.filePath(entry) + QStringLiteral("/definition"));
        if (!values)
            continue;
        const QString name = values->value(QStringLiteral("name"));
        const TaskStatus taskStatus = state.taskStatus(name);
        const TaskHooks hooks = state.taskHooks(name);
        // Notes follow the order fail, hang, hold, queue. For example, a task set to fail with 5
        // and held prints " (fails with 5, held)".
        QStringList notes;
        if (hooks.failWith)
            notes << QStringLiteral("fails with %1").arg(*hooks.failWith);
        if (hooks.hang)
            notes << QStringLiteral("hangs");
        if (hooks.hold)
            notes << QStringLiteral("held");
        if (hooks.queue)
            notes << QStringLiteral("queues");
        writeOut(QStringLiteral("task \"%1\": %2, last result %3%4\n")
                     .arg(name, taskStateWord(taskStatus.state))
                     .arg(taskStatus.lastResult)
                     .arg(notes.isEmpty() ? QString() : QStringLiteral(" (") + notes.join(QStringLiteral(", ")) + QLatin1Char(')')));
    }
    const QDir services(state.directory() + QStringLiteral("/services"));
    for (const QString &entry : services.entryList(QDir::Files)) {
        const auto values = readKeyValues(services.filePath(entry));
        if (!values)
            continue;
        // A service file whose name no longer resolves to a record is skipped without output.
        if (const auto record = state.service(values->value(QStringLiteral("name"))))
            writeOut(QStringLiteral("service %1: %2\n").arg(record->name, serviceStateWord(state, *record)));
    }
    return 0;
}

// An optional leading "--state <folder>" chooses the state folder; otherwise it comes from the
// environment. With no command, or when the first remaining argument starts with "--", everything
// is treated as install-tasks options.
int dispatch(QStringList args)
{
    QString stateDir;
    if (args.size() >= 2 && args.at(0) == QLatin1String("--state")) {
        stateDir = args.at(1);
        args = args.mid(2);
    }
    const HostState state = stateDir.isEmpty() ? HostState::fromEnvironment() : HostState(stateDir);
    const QString command = args.isEmpty() || args.at(0).startsWith(QLatin1String("--")) ? QStringLiteral("install-tasks")
                                                                                           : args.takeFirst();
    if (command == QLatin1String("install-tasks"))
        return installTasks(state, args);
    // create-task needs a name and a program, and any further arguments become the task's
    // arguments. Unlike the hook commands, it does not check for an existing task.
    if (command == QLatin1String("create-task") && args.size() >= 2) {
        state.createTask({args.at(0), args.at(1), args.mid(2)});
        return 0;
    }
    if (command == QLatin1String("delete-task") && args.size() == 1) {
        state.deleteTask(args.at(0));
        return 0;
    }
    // The task is checked before the result is parsed, so an unknown task is reported ahead of a
    // bad number.
    if (command == QLatin1String("fail") && args.size() == 2) {
        requireTask(state, args.at(0));
        state.setFailHook(args.at(0), toNumber(args.at(1)));
        return 0;
    }
    if ((command == QLatin1String("hang") || command == QLatin1String("hold") || command == QLatin1String("queue"))
        && args.size() == 1) {
        requireTask(state, args.at(0));
        // Turns the command into the matching key for setHook; only these three words can reach
        // this line.
        state.setHook(args.at(0), command == QLatin1String("hang") ? "hang" : command == QLatin1String("hold") ? "hold" : "queue");
        return 0;
    }
    // Only lower-case "on" and "off" are accepted; any other value falls through to the final
    // usage error.
    if ((command == QLatin1String("decline-elevation") || command == QLatin1String("progress-records")) && args.size() == 1
        && (args.at(0) == QLatin1String("on") || args.at(0) == QLatin1String("off"))) {
        state.setSwitch(command == QLatin1String("decline-elevation") ? "decline-elevation" : "progress-records",
                        args.at(0) == QLatin1String("on"));
        return 0;
    }
    // release clears every hook of the task, so fail, hang, hold and queue are all undone
    // together.
    if (command == QLatin1String("release") && args.size() == 1) {
        requireTask(state, args.at(0));
        state.clearHooks(args.at(0));
        return 0;
    }
    // State words are matched case-sensitively, and only the record's state field is changed
    // before it is saved back.
    if (command == QLatin1String("service-state") && args.size() == 2) {
        auto record = state.service(args.at(0));
        if (!record)
            throw HostFailure(QStringLiteral("No service named %1").arg(args.at(0)));
        static const QStringList words{QStringLiteral("RUNNING"), QStringLiteral("STOPPED"),
                                       QStringLiteral("START_PENDING"), QStringLiteral("STOP_PENDING")};
        if (!words.contains(args.at(1)))
            usageError(QStringLiteral("Unknown service state %1").arg(args.at(1)));
        record->state = args.at(1);
        state.saveService(*record);
        return 0;
    }
    if (command == QLatin1String("status") && args.isEmpty())
        return status(state);
    // Known commands with the wrong argument count also end here. usageError throws, so control
    // never reaches the end of the function.
    usageError(QStringLiteral("Unknown command line: %1 %2").arg(command, args.join(QLatin1Char(' '))));
}

} // namespace

int main(int argc, char **argv)
{
    return runHostProgram(argc, argv, [](const QStringList &args) { return dispatch(args); });
}
