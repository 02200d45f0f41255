#pragma once

// A stand-in for outside programs whose answers a test writes down: it records every program
// run and every pause, and answers each run after one turn of the event loop, as a real process
// would. Used where an answer must be forced (a task that never stops running, odd outputs).

#include "features/vpn/platform/process_runner.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>

namespace vexo::test {

struct RecordedRun {
    QString executable;
    QStringList arguments;
};

class ScriptedRunner : public std::enable_shared_from_this<ScriptedRunner> {
public:
    // Answers one run; may raise, like a program that cannot be started.
    std::function<CommandResult(const RecordedRun &run)> answer;

    QList<RecordedRun> runs;
    QList<std::chrono::milliseconds> pauses;

    CommandRunner runner();
    PauseFunction pause();
};

// A result of a program run.
CommandResult result(qint64 exitCode, const QString &standardOutput = {}, const QString &standardError = {}, qint64 pid = 4242);

// The command text of a PowerShell run; empty for any other program.
QString powerShellCommand(const RecordedRun &run);

} // namespace vexo::test
