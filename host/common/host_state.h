#pragma once

#include "kv_file.h"

#include <QString>
#include <QStringList>

#include <optional>

namespace vexo::host {

enum class HostMode { Simulated, Real };

// Task scheduler result codes, as the task scheduler reports them in LastTaskResult.
inline constexpr qint64 kTaskRunningResult = 0x41301;    // the task is running now
inline constexpr qint64 kTaskHasNotRunResult = 0x41303;  // the task has never run
inline constexpr qint64 kTaskTerminatedResult = 0x41306; // the last run was ended from outside
inline constexpr qint64 kFileNotFoundResult = 0x80070002;

// LastRunTime as a FILETIME (100 ns steps since 1601, UTC). A task that never ran reports
// 30 November 1999, as the task scheduler does.
inline constexpr qint64 kNeverRunTime = 125883936000000000;
qint64 fileTimeNow();

inline constexpr int kFailureExitCode = 1;

// What the task scheduler does with a start requested while the task runs.
enum class InstancesPolicy { IgnoreNew, Queue };

struct TaskDefinition {
    QString name;
    QString program;
    QStringList arguments;
    InstancesPolicy policy = InstancesPolicy::IgnoreNew;
    qint64 timeLimitMs = 0; // 0: no limit
};

enum class TaskState { Ready, Queued, Running };

struct TaskStatus {
    TaskState state = TaskState::Ready;
    qint64 lastResult = kTaskHasNotRunResult;
    qint64 lastRunTime = kNeverRunTime;
};

QString taskStateWord(TaskState state);

// What a task run does before (or instead of) its action; set by tests through vexo-host-setup.
struct TaskHooks {
    std::optional<qint64> failWith; // skip the action and end with this result
    bool hang = false;              // wait while the hang file exists
    bool hold = false;              // a condition keeps runs from starting at all
    bool queue = false;             // runs wait as Queued until released
};

// What a start request did.
enum class RunRequest { Started, Queued, Ignored };

struct ServiceRecord {
    QString name;       // "WireGuardTunnel$" + tunnel
    QString tunnel;     // also the interface name in real mode
    QString configPath;
    QString state;      // simulated mode: RUNNING, STOPPED, START_PENDING or STOP_PENDING
    HostMode mode = HostMode::Simulated;
    QString netns;      // real mode: the namespace the interface lives in, empty for the host's own
    QStringList policyRules; // real mode: "4:<table>" / "6:<table>" for policy routes to take down
};

QString serviceNameForTunnel(const QString &tunnel);

// The host's state folder: scheduled tasks, tunnel services and their last results, as small
// files. Every program of the host reads and writes the same folder, so each write replaces a
// whole file at once.
class HostState {
public:
    explicit HostState(QString directory);

    // VEXO_HOST_STATE_DIR, or the default folder under the user's state directory.
    static HostState fromEnvironment();
    static QString defaultDirectory();
    // Where the installed tasks expect the tunnel configuration unless told otherwise.
    static QString defaultConfigPath();

    const QString &directory() const { return m_directory; }
    QString logDirectory() const;

    // VEXO_HOST_MODE / VEXO_HOST_NETNS when set, else what the setup recorded.
    HostMode mode() const;
    QString netns() const;
    void saveSettings(HostMode mode, const QString &netns) const;

    std::optional<TaskDefinition> task(const QString &name) const;
    void createTask(const TaskDefinition &definition) const;
    void deleteTask(const QString &name) const;
    QString taskDirectory(const QString &name) const;

    TaskStatus taskStatus(const QString &name) const;
    // A start request, as the task scheduler takes it: a held task does not start; a task that
    // runs already (or waits) ignores it or queues it, by its policy; otherwise the task becomes
    // Running, with a new last run time, or Queued when told to wait. Started and Queued need a
    // runner.
    RunRequest requestTaskRun(const QString &name) const;
    // Queued to Running, with a new last run time.
    void startQueuedRun(const QString &name) const;
    void setTaskRunner(const QString &name, qint64 pid) const;
    // Records the result; then starts a run that was queued meanwhile (true) or goes Ready.
    bool finishTaskRun(const QString &name, qint64 result) const;

    TaskHooks taskHooks(const QString &name) const;
    bool hangHookPresent(const QString &name) const;
    bool queueHookPresent(const QString &name) const;
    void setFailHook(const QString &name, qint64 result) const;
    void setHook(const QString &name, const char *hook) const; // "hang", "hold" or "queue"
    void clearHooks(const QString &name) const;

    // Host-wide switches: "decline-elevation" (the user declines every elevation prompt) and
    // "progress-records" (PowerShell writes progress as CLIXML to standard error).
    bool switchOn(const char *name) const;
    void setSwitch(const char *name, bool on) const;

    std::optional<ServiceRecord> service(const QString &name) const;
    void saveService(const ServiceRecord &record) const;
    void removeService(const QString &name) const;

private:
    void markReady(const QString &name, qint64 result) const;
    QString servicePath(const QString &name) const;
    void ensureDirectory(const QString &path) const;

    QString m_directory;
};

QString hostModeWord(HostMode mode);
QString instancesPolicyWord(InstancesPolicy policy);
InstancesPolicy parseInstancesPolicy(const QString &word); // HostFailure for a policy the host does not know
HostMode parseHostMode(const QString &word); // HostFailure for anything else
void checkNamespaceName(const QString &name);

} // namespace vexo::host
