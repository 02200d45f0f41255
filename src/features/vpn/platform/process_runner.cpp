#include "features/vpn/platform/process_runner.h"

#include "features/vpn/platform/windows_command_line.h"

#include <QProcess>
#include <QStringDecoder>

#include <qcoro/qcoroprocess.h>
#include <qcoro/qcorosignal.h>
#include <qcoro/qcorotimer.h>

#ifdef Q_OS_WIN
#include "core/platform/win32/win32_console_text.h"
#endif

#include <string>
#include <vector>

namespace vexo {

namespace {

std::vector<std::wstring> toWide(const QStringList &arguments)
{
    std::vector<std::wstring> wide;
    wide.reserve(static_cast<std::size_t>(arguments.size()));
    for (const QString &argument : arguments)
        wide.push_back(argument.toStdWString());
    return wide;
}

// What a console program wrote to its pipe.
QString decodeConsoleOutput(const QByteArray &bytes)
{
#ifdef Q_OS_WIN
    // The OEM code page, not the ANSI one that Qt takes for the system's.
    return QString::fromStdU16String(win32::decodeConsoleOutput(bytes.toStdString()));
#else
    QStringDecoder decoder(QStringDecoder::System);
    return decoder(bytes);
#endif
}

} // namespace

ProcessStartFailure::ProcessStartFailure(const QString &commandLine, const QString &systemError)
    : OperationalFailure(QStringLiteral("Could not start %1: %2").arg(commandLine, systemError))
    , m_commandLine(commandLine)
    , m_systemError(systemError)
{
}

ProcessTimeoutFailure::ProcessTimeoutFailure(const QString &commandLine, std::chrono::milliseconds timeout)
    : OperationalFailure(QStringLiteral("%1 did not finish within %2 s")
                             .arg(commandLine)
                             .arg(QString::number(timeout.count() / 1000.0)))
{
}

qint64 exitCodeFromNative(int exitCode)
{
    return static_cast<qint64>(static_cast<quint32>(exitCode));
}

QString displayCommandLine(const QString &executable, const QStringList &arguments)
{
    return QString::fromStdWString(windowsCommandLine(executable.toStdWString(), toWide(arguments)));
}

QCoro::Task<CommandResult> runProcess(QString executable, QStringList arguments, std::chrono::milliseconds timeout)
{
    QProcess process;
    process.setProgram(executable);
#ifdef Q_OS_WIN
    // Qt's own quoting differs in the details; ours is the one the programs are known to read.
    process.setNativeArguments(QString::fromStdWString(joinWindowsArguments(toWide(arguments))));
#else
    process.setArguments(arguments);
#endif
    process.setStandardInputFile(QProcess::nullDevice());
    process.setProcessChannelMode(QProcess::SeparateChannels);

    // A start failure may be reported at once or from the event loop, and only through
    // errorOccurred, so wait for the state to leave Starting rather than for started().
    bool started = false;
    qint64 pid = 0;
    QObject::connect(&process, &QProcess::started, &process, [&started, &pid, &process] {
        started = true;
        pid = process.processId();
    });
    process.start(QIODevice::ReadOnly);
    while (process.state() == QProcess::Starting)
        co_await qCoro(&process, &QProcess::stateChanged);
    if (!started)
        throw ProcessStartFailure(displayCommandLine(executable, arguments), process.errorString());

    if (process.state() != QProcess::NotRunning && !co_await qCoro(process).waitForFinished(timeout)) {
        // A hung program must not hold up the status loop or a connect for good.
        process.kill();
        co_await qCoro(process).waitForFinished(std::chrono::seconds(5));
        throw ProcessTimeoutFailure(displayCommandLine(executable, arguments), timeout);
    }

    CommandResult result;
    result.pid = pid;
    result.exitCode = exitCodeFromNative(process.exitCode());
    // A program killed by a signal must never read as success.
    if (process.exitStatus() == QProcess::CrashExit && result.exitCode == 0)
        result.exitCode = 1;
    result.standardOutput = decodeConsoleOutput(process.readAllStandardOutput());
    result.standardError = decodeConsoleOutput(process.readAllStandardError());
    co_return result;
}

QCoro::Task<> pauseFor(std::chrono::milliseconds duration)
{
    co_await QCoro::sleepFor(duration);
}

} // namespace vexo
