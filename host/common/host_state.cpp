/*
 * Keeps the host's state as small files under one folder: settings in host.conf, each task in its
 * own folder holding its definition, state word, last result, last run time, runner pid, pending
 * start count and test hooks, each service as one key-value file, and host-wide switches as empty
 * files. A start goes through requestTaskRun, which, under the task's lock file, ignores it,
 * counts it as pending, marks it Queued or calls startQueuedRun. The runner then records its pid
 * with setTaskRunner and ends with finishTaskRun, which starts the next pending run or goes Ready.
 * taskStatus turns a run whose runner died without finishing into Ready with the terminated
 * result.
 */
#include "host_state.h"

#include "host_failure.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QUrl>

namespace vexo::host {

namespace {

// Windows compares task and service names without regard to case.
QString fileKey(const QString &name)
{
    // Lower-casing makes names that differ only in case share one folder or file, and
    // percent-encoding turns a slash or other special character into a plain file name, so "My
    // Task" becomes "my%20task".
    return QString::fromLatin1(QUrl::toPercentEncoding(name.toLower()));
}

// The file names inside a task's folder: definition holds key-value lines, most others hold one
// word or number, and hang, hold and queue count by their presence alone.
constexpr auto kDefinitionFile = "definition";
constexpr auto kStateFile = "state";
constexpr auto kLastResultFile = "last-result";
constexpr auto kPidFile = "pid";
constexpr auto kFailFile = "fail";
constexpr auto kHangFile = "hang";
constexpr auto kHoldFile = "hold";
constexpr auto kQueueFile = "queue";
constexpr auto kLastRunTimeFile = "last-run-time";
constexpr auto kPendingFile = "pending"; // starts queued behind the current run

QString inDir(const QString &dir, const char *file)
{
    return dir + QLatin1Char('/') + QLatin1String(file);
}

// A runner that died without recording its end (killed, crashed) must not leave its task
// reading Running for ever. Zombies count as dead.
bool processAlive(qint64 pid)
{
    // The process state is the field right after the command name in parentheses, and the last ')'
    // is used because the name itself may contain one. For "812 (runner) S 1 ...", close points at
    // ')' and close + 2 at 'S'. A missing /proc entry or a line too short to hold the state counts
    // as dead.
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray line = stat.readAll();
    const qsizetype close = line.lastIndexOf(')');
    if (close < 0 || close + 2 >= line.size())
        return false;
    const char state = line.at(close + 2);
    return state != 'Z' && state != 'X';
}

std::optional<qint64> readNumber(const QString &path)
{
    // A missing file or text that is not a whole number gives nullopt; surrounding whitespace is
    // trimmed, so "42\n" reads as 42.
    const auto text = readTextFile(path);
    if (!text)
        return std::nullopt;
    bool ok = false;
    const qint64 value = text->trimmed().toLongLong(&ok);
    return ok ? std::optional(value) : std::nullopt;
}

} // namespace

qint64 fileTimeNow()
{
    // Milliseconds since the Unix epoch times 10000 give 100 ns steps, shifted by the epoch's own
    // FILETIME value; one second after the epoch yields that constant plus 10000000.
    constexpr qint64 unixEpochAsFileTime = 116444736000000000;
    return unixEpochAsFileTime + QDateTime::currentMSecsSinceEpoch() * 10000;
}

QString taskStateWord(TaskState state)
{
    switch (state) {
    case TaskState::Running:
        return QStringLiteral("Running");
    case TaskState::Queued:
        return QStringLiteral("Queued");
    case TaskState::Ready:
        break;
    }
    // Ready is also the word for any value outside the three cases.
    return QStringLiteral("Ready");
}

QString instancesPolicyWord(InstancesPolicy policy)
{
    return policy == InstancesPolicy::Queue ? QStringLiteral("Queue") : QStringLiteral("IgnoreNew");
}

InstancesPolicy parseInstancesPolicy(const QString &word)
{
    // Matched exactly, with case, unlike parseHostMode; an empty or unknown word throws.
    if (word == QLatin1String("IgnoreNew"))
        return InstancesPolicy::IgnoreNew;
    if (word == QLatin1String("Queue"))
        return InstancesPolicy::Queue;
    throw HostFailure(QStringLiteral("The multiple-instances policy \"%1\" is not one this host knows (IgnoreNew, Queue)").arg(word));
}

QString serviceNameForTunnel(const QString &tunnel)
{
    return QStringLiteral("WireGuardTunnel$") + tunnel;
}

QString hostModeWord(HostMode mode)
{
    return mode == HostMode::Real ? QStringLiteral("real") : QStringLiteral("simulated");
}

HostMode parseHostMode(const QString &word)
{
    // Surrounding space and case are ignored, so " Real " parses as Real.
    const QString lower = word.trimmed().toLower();
    if (lower == QLatin1String("real"))
        return HostMode::Real;
    if (lower == QLatin1String("simulated"))
        return HostMode::Simulated;
    throw HostFailure(QStringLiteral("Unknown host mode \"%1\": use simulated or real").arg(word));
}

void checkNamespaceName(const QString &name)
{
    // One to 64 characters from letters, digits, '_', '.' and '-', and the first may not be '.' or
    // '-'. So "vpn-ns" passes while ".." and "-x" throw, and no slash can reach a path built from
    // the name.
    static const QRegularExpression valid(QStringLiteral("^[A-Za-z0-9_][A-Za-z0-9_.-]{0,63}$"));
    if (!valid.match(name).hasMatch())
        throw HostFailure(QStringLiteral("Invalid network namespace name \"%1\"").arg(name));
}

// The folder is made absolute and cleaned once, so every path built from it stays absolute
// whatever the working directory is later.
HostState::HostState(QString directory) : m_directory(QDir::cleanPath(QDir(directory).absolutePath()))
{
}

HostState HostState::fromEnvironment()
{
    const QString dir = qEnvironmentVariable("VEXO_HOST_STATE_DIR");
    return HostState(dir.isEmpty() ? defaultDirectory() : dir);
}

QString HostState::defaultDirectory()
{
    QString base = qEnvironmentVariable("XDG_STATE_HOME");
    // A relative XDG_STATE_HOME is ignored as if unset, falling back to ~/.local/state.
    if (base.isEmpty() || QDir::isRelativePath(base))
        base = QDir::homePath() + QStringLiteral("/.local/state");
    return base + QStringLiteral("/vexo-host");
}

QString HostState::defaultConfigPath()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation)
        + QStringLiteral("/VEXO VPN/vexo_vpn.conf");
}

QString HostState::logDirectory() const
{
    const QString dir = m_directory + QStringLiteral("/logs");
    // Creates the logs folder on every call and throws HostFailure if it cannot.
    ensureDirectory(dir);
    return dir;
}

void HostState::ensureDirectory(const QString &path) const
{
    if (!QDir().mkpath(path))
        throw HostFailure(QStringLiteral("Cannot create the folder %1").arg(path));
}

HostMode HostState::mode() const
{
    // The environment overrides host.conf, and an invalid word in either throws rather than
    // falling back; only when both are missing does the mode default to Simulated.
    const QString fromEnv = qEnvironmentVariable("VEXO_HOST_MODE");
    if (!fromEnv.isEmpty())
        return parseHostMode(fromEnv);
    const auto settings = readKeyValues(m_directory + QStringLiteral("/host.conf"));
    if (settings && settings->contains(QStringLiteral("mode")))
        return parseHostMode(settings->value(QStringLiteral("mode")));
    return HostMode::Simulated;
}

QString HostState::netns() const
{
    QString name = qEnvironmentVariable("VEXO_HOST_NETNS");
    // An empty VEXO_HOST_NETNS counts as unset. The name from either source is checked before use,
    // and empty means the host's own namespace.
    if (name.isEmpty()) {
        if (const auto settings = readKeyValues(m_directory + QStringLiteral("/host.conf")))
            name = settings->value(QStringLiteral("netns"));
    }
    if (!name.isEmpty())
        checkNamespaceName(name);
    return name;
}

void HostState::saveSettings(HostMode mode, const QString &netns) const
{
    // Validation comes before any write, so a bad name leaves host.conf untouched. The file is
    // replaced whole, so a netns from an earlier save disappears when netns is empty.
    if (!netns.isEmpty())
        checkNamespaceName(netns);
    ensureDirectory(m_directory);
    KeyValues settings;
    settings.add(QStringLiteral("mode"), hostModeWord(mode));
    if (!netns.isEmpty())
        settings.add(QStringLiteral("netns"), netns);
    writeKeyValues(m_directory + QStringLiteral("/host.conf"), settings);
}

QString HostState::taskDirectory(const QString &name) const
{
    return m_directory + QStringLiteral("/tasks/") + fileKey(name);
}

std::optional<TaskDefinition> HostState::task(const QString &name) const
{
    // A missing definition file means no task. Missing keys take defaults, policy IgnoreNew and
    // time limit 0, and a time limit that is not a number also becomes 0; an unknown policy word
    // throws.
    const auto values = readKeyValues(inDir(taskDirectory(name), kDefinitionFile));
    if (!values)
        return std::nullopt;
    return TaskDefinition{values->value(QStringLiteral("name")), values->value(QStringLiteral("program")),
                          values->values(QStringLiteral("argument")),
                          parseInstancesPolicy(values->value(QStringLiteral("policy"), QStringLiteral("IgnoreNew"))),
                          values->value(QStringLiteral("time-limit-ms"), QStringLiteral("0")).toLongLong()};
}

void HostState::createTask(const TaskDefinition &definition) const
{
    // A name of only spaces is rejected, but the name is stored as given. The definition replaces
    // any earlier one for the same name and leaves the task's state files as they were.
    if (definition.name.trimmed().isEmpty())
        throw HostFailure(QStringLiteral("A task needs a name"));
    if (definition.program.isEmpty())
        throw HostFailure(QStringLiteral("A task needs a program to run"));
    const QString dir = taskDirectory(definition.name);
    ensureDirectory(dir);
    KeyValues values;
    values.add(QStringLiteral("name"), definition.name);
    values.add(QStringLiteral("program"), definition.program);
    for (const QString &argument : definition.arguments)
        values.add(QStringLiteral("argument"), argument);
    values.add(QStringLiteral("policy"), instancesPolicyWord(definition.policy));
    values.add(QStringLiteral("time-limit-ms"), QString::number(definition.timeLimitMs));
    writeKeyValues(inDir(dir, kDefinitionFile), values);
}

void HostState::deleteTask(const QString &name) const
{
    // A task whose folder does not exist counts as deleted already; its state, hooks and lock go
    // with the folder.
    QDir dir(taskDirectory(name));
    if (dir.exists() && !dir.removeRecursively())
        throw HostFailure(QStringLiteral("Cannot delete the task folder %1").arg(dir.path()));
}

TaskStatus HostState::taskStatus(const QString &name) const
{
    const QString dir = taskDirectory(name);
    auto readStatus = [&] {
        TaskStatus status;
        // A missing or unknown state word reads as Ready, and missing numbers take the never-run
        // defaults.
        const auto word = readTextFile(inDir(dir, kStateFile));
        const QString stateWord = word ? word->trimmed() : QString();
        status.state = stateWord == QLatin1String("Running") ? TaskState::Running
            : stateWord == QLatin1String("Queued")           ? TaskState::Queued
                                                             : TaskState::Ready;
        status.lastResult = readNumber(inDir(dir, kLastResultFile)).value_or(kTaskHasNotRunResult);
        status.lastRunTime = readNumber(inDir(dir, kLastRunTimeFile)).value_or(kNeverRunTime);
        return status;
    };
    TaskStatus status = readStatus();
    if (status.state == TaskState::Ready)
        return status;
    // A Running or Queued task with no pid file has no runner recorded yet and is left as it is.
    const auto pid = readNumber(inDir(dir, kPidFile));
    if (!pid || processAlive(*pid))
        return status; // still starting, or working
    // The runner records its end before it exits, so a second look tells a finished run from
    // one that was cut short.
    status = readStatus();
    // Still not Ready after the second look, the runner died mid-run: its pending starts are
    // dropped, and the task becomes Ready with kTaskTerminatedResult.
    if (status.state != TaskState::Ready) {
        removeFile(inDir(dir, kPendingFile));
        markReady(name, kTaskTerminatedResult);
        status = readStatus();
    }
    return status;
}

RunRequest HostState::requestTaskRun(const QString &name) const
{
    const QString dir = taskDirectory(name);
    // The lock file in the task's folder serialises requestTaskRun and finishTaskRun across
    // processes, so a pending count cannot be lost between reading and writing it.
    QLockFile lock(dir + QStringLiteral("/lock"));
    if (!lock.lock())
        throw HostFailure(QStringLiteral("Cannot lock the task %1").arg(name));
    const TaskHooks hooks = taskHooks(name);
    if (hooks.hold)
        return RunRequest::Ignored;
    // taskStatus runs first, so the task of a dead runner counts as Ready and can start again.
    if (taskStatus(name).state != TaskState::Ready) {
        const auto definition = task(name);
        // With the Queue policy the start is only counted in the pending file (0 becomes 1, 1
        // becomes 2), and finishTaskRun later turns each count into one more run by the runner
        // already there. So the result is still Ignored: no new runner is needed.
        if (!definition || definition->policy == InstancesPolicy::IgnoreNew)
            return RunRequest::Ignored;
        writeTextFile(inDir(dir, kPendingFile), QString::number(readNumber(inDir(dir, kPendingFile)).value_or(0) + 1));
        return RunRequest::Ignored;
    }
    // A pid left by an earlier runner must go before the state turns Running or Queued. Otherwise
    // taskStatus would find that dead process and mark the new run terminated before its runner
    // records itself.
    removeFile(inDir(dir, kPidFile));
    if (hooks.queue) {
        writeTextFile(inDir(dir, kStateFile), QStringLiteral("Queued"));
        return RunRequest::Queued;
    }
    startQueuedRun(name);
    return RunRequest::Started;
}

void HostState::startQueuedRun(const QString &name) const
{
    // Running before the new last run time: whoever sees the new time finds the run going.
    const QString dir = taskDirectory(name);
    writeTextFile(inDir(dir, kLastResultFile), QString::number(kTaskRunningResult));
    writeTextFile(inDir(dir, kStateFile), QStringLiteral("Running"));
    writeTextFile(inDir(dir, kLastRunTimeFile), QString::number(fileTimeNow()));
}

void HostState::setTaskRunner(const QString &name, qint64 pid) const
{
    writeTextFile(inDir(taskDirectory(name), kPidFile), QString::number(pid));
}

bool HostState::finishTaskRun(const QString &name, qint64 result) const
{
    const QString dir = taskDirectory(name);
    QLockFile lock(dir + QStringLiteral("/lock"));
    if (!lock.lock())
        throw HostFailure(QStringLiteral("Cannot lock the task %1").arg(name));
    // The result first: whoever sees Ready must find the final result.
    writeTextFile(inDir(dir, kLastResultFile), QString::number(result));
    // Each pending count is one more run. A count of 3 becomes 2 and the task goes straight back
    // to Running with a new run time, while a count of 1 removes the file; true tells the runner
    // to run again instead of ending.
    const qint64 pending = readNumber(inDir(dir, kPendingFile)).value_or(0);
    if (pending > 0) {
        if (pending == 1)
            removeFile(inDir(dir, kPendingFile));
        else
            writeTextFile(inDir(dir, kPendingFile), QString::number(pending - 1));
        startQueuedRun(name);
        return true;
    }
    markReady(name, result);
    return false;
}

void HostState::markReady(const QString &name, qint64 result) const
{
    const QString dir = taskDirectory(name);
    // The result goes before Ready for the same reason as in finishTaskRun, and the pid goes last,
    // as a Ready task needs no runner.
    writeTextFile(inDir(dir, kLastResultFile), QString::number(result));
    writeTextFile(inDir(dir, kStateFile), QStringLiteral("Ready"));
    removeFile(inDir(dir, kPidFile));
}

TaskHooks HostState::taskHooks(const QString &name) const
{
    const QString dir = taskDirectory(name);
    TaskHooks hooks;
    // A fail file that does not hold a number gives no failWith; the other hooks count by the
    // presence of their file, whatever it holds.
    hooks.failWith = readNumber(inDir(dir, kFailFile));
    hooks.hang = QFile::exists(inDir(dir, kHangFile));
    hooks.hold = QFile::exists(inDir(dir, kHoldFile));
    hooks.queue = QFile::exists(inDir(dir, kQueueFile));
    return hooks;
}

bool HostState::hangHookPresent(const QString &name) const
{
    return QFile::exists(inDir(taskDirectory(name), kHangFile));
}

bool HostState::queueHookPresent(const QString &name) const
{
    return QFile::exists(inDir(taskDirectory(name), kQueueFile));
}

void HostState::setFailHook(const QString &name, qint64 result) const
{
    writeTextFile(inDir(taskDirectory(name), kFailFile), QString::number(result));
}

void HostState::setHook(const QString &name, const char *hook) const
{
    // Writes an empty file named by the hook. This throws HostFailure when the task folder does
    // not exist, as nothing here creates it.
    writeTextFile(inDir(taskDirectory(name), hook), QString());
}

void HostState::clearHooks(const QString &name) const
{
    const QString dir = taskDirectory(name);
    // Removing a hook that is not there is no error, so this works on any mix of set hooks.
    for (const char *file : {kFailFile, kHangFile, kHoldFile, kQueueFile})
        removeFile(inDir(dir, file));
}

bool HostState::switchOn(const char *name) const
{
    return QFile::exists(m_directory + QStringLiteral("/switches/") + QLatin1String(name));
}

void HostState::setSwitch(const char *name, bool on) const
{
    const QString dir = m_directory + QStringLiteral("/switches");
    // Turning a switch off needs no folder; turning one on creates the switches folder first.
    if (!on) {
        removeFile(dir + QLatin1Char('/') + QLatin1String(name));
        return;
    }
    ensureDirectory(dir);
    writeTextFile(dir + QLatin1Char('/') + QLatin1String(name), QString());
}

QString HostState::servicePath(const QString &name) const
{
    return m_directory + QStringLiteral("/services/") + fileKey(name);
}

std::optional<ServiceRecord> HostState::service(const QString &name) const
{
    const auto values = readKeyValues(servicePath(name));
    if (!values)
        return std::nullopt;
    ServiceRecord record;
    record.name = values->value(QStringLiteral("name"));
    record.tunnel = values->value(QStringLiteral("tunnel"));
    record.configPath = values->value(QStringLiteral("config"));
    // Missing keys default to state RUNNING and mode simulated, and netns and rules to empty; an
    // unknown mode word throws.
    record.state = values->value(QStringLiteral("state"), QStringLiteral("RUNNING"));
    record.mode = parseHostMode(values->value(QStringLiteral("mode"), QStringLiteral("simulated")));
    record.netns = values->value(QStringLiteral("netns"));
    record.policyRules = values->values(QStringLiteral("policy-rule"));
    return record;
}

void HostState::saveService(const ServiceRecord &record) const
{
    // The file is named from record.name through fileKey, so names differing only in case
    // overwrite each other. Policy rules are written as repeated keys in their order.
    ensureDirectory(m_directory + QStringLiteral("/services"));
    KeyValues values;
    values.add(QStringLiteral("name"), record.name);
    values.add(QStringLiteral("tunnel"), record.tunnel);
    values.add(QStringLiteral("config"), record.configPath);
    values.add(QStringLiteral("state"), record.state);
    values.add(QStringLiteral("mode"), hostModeWord(record.mode));
    if (!record.netns.isEmpty())
        values.add(QStringLiteral("netns"), record.netns);
    for (const QString &rule : record.policyRules)
        values.add(QStringLiteral("policy-rule"), rule);
    writeKeyValues(servicePath(record.name), values);
}

void HostState::removeService(const QString &name) const
{
    // Removing a service that has no file is no error.
    removeFile(servicePath(name));
}

} // namespace vexo::host
