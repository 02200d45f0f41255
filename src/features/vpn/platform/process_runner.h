#pragma once

// Running one outside program and collecting what it did.

#include "core/error/app_exception.h"

#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>

namespace vexo {

// The outcome of one program run. Exit code 0 means success to every caller; the width holds any
// unsigned 32-bit Windows exit code or task result.
struct CommandResult {
    qint64 pid = 0;
    qint64 exitCode = 0;
    QString standardOutput;
    QString standardError;
};

// A program that did not end within its time and was ended.
class ProcessTimeoutFailure : public OperationalFailure {
public:
    ProcessTimeoutFailure(const QString &commandLine, std::chrono::milliseconds timeout);
};

// A program that could not be started at all (not found, not executable, ...).
class ProcessStartFailure : public OperationalFailure {
public:
    ProcessStartFailure(const QString &commandLine, const QString &systemError);

    const QString &commandLine() const { return m_commandLine; }
    const QString &systemError() const { return m_systemError; }

private:
    QString m_commandLine;
    QString m_systemError;
};

// Runs a program with an argument list and gives back its result once it has exited.
using CommandRunner = std::function<QCoro::Task<CommandResult>(QString executable, QStringList arguments)>;

// Waits for the given time without blocking the event loop.
using PauseFunction = std::function<QCoro::Task<>(std::chrono::milliseconds duration)>;

// The real runner: starts the program directly (never through a shell), looked up on the search
// path when it has no directory. Each argument reaches the program unchanged. Nothing is written
// to its standard input; both outputs are read to their end and decoded as console programs write
// them to a pipe (on Windows the OEM code page, elsewhere the system's). A non-zero exit code is an
// ordinary result; a start failure raises, and so does a program that outlives `timeout`, which
// is then ended. The default leaves time for a user to answer an elevation prompt.
inline constexpr std::chrono::milliseconds defaultProcessTimeout{std::chrono::minutes(5)};
QCoro::Task<CommandResult> runProcess(QString executable, QStringList arguments,
                                      std::chrono::milliseconds timeout = defaultProcessTimeout);

// The real pause, on a timer.
QCoro::Task<> pauseFor(std::chrono::milliseconds duration);

// Windows exit codes are unsigned 32-bit values that Qt hands over as int; 0x80070002 must stay
// positive.
qint64 exitCodeFromNative(int exitCode);

// The command line as Windows sees it, for failure texts.
QString displayCommandLine(const QString &executable, const QStringList &arguments);

} // namespace vexo
