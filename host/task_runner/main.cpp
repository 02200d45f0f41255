// vexo-host-task-runner: one run of a scheduled task, started in the background by
// schtasks.exe. It runs the task's action and records its exit code as the last result.
#include "host_failure.h"
#include "host_state.h"
#include "program.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QThread>

#include <algorithm>

namespace {

using namespace vexo::host;

constexpr int kHangPollMs = 50;

// The task's execution time limit ends the run from outside, as the task scheduler does.
class Deadline {
public:
    explicit Deadline(qint64 limitMs) : m_limitMs(limitMs) { m_clock.start(); }
    bool passed() const { return m_limitMs > 0 && m_clock.elapsed() >= m_limitMs; }
    int remainingMs() const { return m_limitMs > 0 ? int(std::max<qint64>(0, m_limitMs - m_clock.elapsed())) : -1; }

private:
    qint64 m_limitMs;
    QElapsedTimer m_clock;
};

qint64 runAction(const HostState &state, const TaskDefinition &task, const Deadline &deadline)
{
    const QString log = state.taskDirectory(task.name) + QStringLiteral("/last-run.log");
    removeFile(log);
    QProcess action;
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("VEXO_HOST_STATE_DIR"), state.directory());
    action.setProcessEnvironment(env);
    action.setStandardInputFile(QProcess::nullDevice());
    action.setStandardOutputFile(log, QIODevice::Append);
    action.setStandardErrorFile(log, QIODevice::Append);
    action.start(task.program, task.arguments);
    if (!action.waitForStarted(-1))
        return kFileNotFoundResult;
    if (!action.waitForFinished(deadline.remainingMs())) {
        action.kill();
        action.waitForFinished(-1);
        return kTaskTerminatedResult;
    }
    if (action.exitStatus() == QProcess::CrashExit)
        return kTaskTerminatedResult;
    return action.exitCode();
}

qint64 runTask(const HostState &state, const QString &name)
{
    const auto task = state.task(name);
    if (!task)
        return kFileNotFoundResult;
    const Deadline deadline(task->timeLimitMs);
    while (state.hangHookPresent(name)) {
        if (deadline.passed())
            return kTaskTerminatedResult;
        QThread::msleep(kHangPollMs);
    }
    // Read again: a test may swap the hang for a failure while the run waits.
    if (const auto failWith = state.taskHooks(name).failWith)
        return *failWith;
    return runAction(state, *task, deadline);
}

} // namespace

int main(int argc, char **argv)
{
    return runHostProgram(argc, argv, [](const QStringList &args) {
        if (args.size() != 4 || args.at(0) != QLatin1String("--state") || args.at(2) != QLatin1String("--task")) {
            writeErr(QStringLiteral("usage: vexo-host-task-runner --state <folder> --task <task name>\n"));
            return kFailureExitCode;
        }
        const HostState state(args.at(1));
        const QString name = args.at(3);
        state.setTaskRunner(name, QCoreApplication::applicationPid());
        // A queued start waits until it is let go; a start queued behind this run follows it.
        for (;;) {
            if (state.taskStatus(name).state == TaskState::Queued) {
                while (state.queueHookPresent(name))
                    QThread::msleep(kHangPollMs);
                state.startQueuedRun(name);
            }
            qint64 result = kFailureExitCode;
            try {
                result = runTask(state, name);
            } catch (const HostFailure &) {
                result = kFailureExitCode;
            }
            if (!state.finishTaskRun(name, result))
                break;
        }
        return 0;
    });
}
