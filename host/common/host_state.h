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

inline constexpr int kFailureExitCode = 1;

struct TaskDefinition {
    QString name;
    QString program;
    QStringList arguments;
};

enum class TaskState { Ready, Running };

struct TaskStatus {
    TaskState state = TaskState::Ready;
    qint64 lastResult = kTaskHasNotRunResult;
};

QString taskStateWord(TaskState state);

// What a task run does before (or instead of) its action; set by tests through vexo-host-setup.
struct TaskHooks {
    std::optional<qint64> failWith; // skip the action and end with this result
    bool hang = false;              // wait while the hang file exists
};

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
    // Moves a task from Ready to Running; false when it is running already.
    bool beginTaskRun(const QString &name) const;
    void setTaskRunner(const QString &name, qint64 pid) const;
    void finishTaskRun(const QString &name, qint64 result) const;

    TaskHooks taskHooks(const QString &name) const;
    bool hangHookPresent(const QString &name) const;
    void setFailHook(const QString &name, qint64 result) const;
    void setHangHook(const QString &name) const;
    void clearHooks(const QString &name) const;

    std::optional<ServiceRecord> service(const QString &name) const;
    void saveService(const ServiceRecord &record) const;
    void removeService(const QString &name) const;

private:
    QString servicePath(const QString &name) const;
    void ensureDirectory(const QString &path) const;

    QString m_directory;
};

QString hostModeWord(HostMode mode);
HostMode parseHostMode(const QString &word); // HostFailure for anything else
void checkNamespaceName(const QString &name);

} // namespace vexo::host
