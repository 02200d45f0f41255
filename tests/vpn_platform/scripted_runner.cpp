/*
 * Turns a ScriptedRunner into the CommandRunner and PauseFunction the platform takes. Each run or
 * pause is appended to the runner's lists, and a run's answer comes from its answer function. Both
 * then sleep for zero milliseconds, so the caller resumes on a later event-loop turn. The returned
 * lambdas hold a shared_ptr obtained from shared_from_this, so the ScriptedRunner must already be
 * owned by a std::shared_ptr.
 */
#include "scripted_runner.h"

#include <qcoro/qcorotimer.h>

namespace vexo::test {

namespace {

using namespace std::chrono_literals;

QCoro::Task<CommandResult> scriptedRun(std::shared_ptr<ScriptedRunner> script, QString executable, QStringList arguments)
{
    script->runs.append(RecordedRun{executable, arguments});
    // The run is recorded before answer is called. A run whose answer throws still appears in
    // runs, and its task ends with that exception without sleeping.
    const CommandResult answer = script->answer(script->runs.last());
    co_await QCoro::sleepFor(0ms);
    co_return answer;
}

QCoro::Task<> scriptedPause(std::shared_ptr<ScriptedRunner> script, std::chrono::milliseconds duration)
{
    script->pauses.append(duration);
    co_await QCoro::sleepFor(0ms);
}

} // namespace

CommandRunner ScriptedRunner::runner()
{
    return [script = shared_from_this()](QString executable, QStringList arguments) {
        return scriptedRun(script, std::move(executable), std::move(arguments));
    };
}

PauseFunction ScriptedRunner::pause()
{
    return [script = shared_from_this()](std::chrono::milliseconds duration) { return scriptedPause(script, duration); };
}

CommandResult result(qint64 exitCode, const QString &standardOutput, const QString &standardError, qint64 pid)
{
    return CommandResult{pid, exitCode, standardOutput, standardError};
}

QString powerShellCommand(const RecordedRun &run)
{
    const QStringList prefix = {"-NoProfile", "-ExecutionPolicy", "Bypass", "-Command"};
    if (run.executable != QLatin1String("powershell.exe") || run.arguments.size() != 5 || run.arguments.mid(0, 4) != prefix)
        return {};
    return run.arguments.at(4);
}

} // namespace vexo::test
