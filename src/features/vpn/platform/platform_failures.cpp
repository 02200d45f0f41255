/*
 * Builds the texts of the tunnel failures. CommandFailure keeps the executable, arguments and
 * message apart and composes the full text once for its base. WireGuardNotFoundFailure prefixes
 * "Invalid state: " to its base text, while message() gives the same sentence without the prefix.
 * Both come from one helper, so they stay alike.
 */
#include "features/vpn/platform/platform_failures.h"

namespace vexo {

namespace {

QString commandFailureText(const QString &executable, const QStringList &arguments, const QString &message)
{
    // Example: message "exit 1", executable "x", arguments {"-a", "b"} gives "Process failed: exit
    // 1\n  Command: x -a b". Arguments are joined without quoting, and an empty list still leaves
    // the space after the executable.
    return QStringLiteral("Process failed: ") + message + QStringLiteral("\n  Command: ") + executable
        + QLatin1Char(' ') + arguments.join(QLatin1Char(' '));
}

QString wireGuardNotFoundMessage(const QString &wireGuardExecutable)
{
    return QStringLiteral("wireguard.exe was not found at ") + wireGuardExecutable
        + QStringLiteral(". Set WIREGUARD_EXECUTABLE or bundle the official WireGuard CLI.");
}

} // namespace

CommandFailure::CommandFailure(const QString &executable, const QStringList &arguments, const QString &message)
    : OperationalFailure(commandFailureText(executable, arguments, message))
    , m_executable(executable)
    , m_arguments(arguments)
    , m_message(message)
{
}

WireGuardNotFoundFailure::WireGuardNotFoundFailure(const QString &wireGuardExecutable)
    : OperationalFailure(QStringLiteral("Invalid state: ") + wireGuardNotFoundMessage(wireGuardExecutable))
    , m_wireGuardExecutable(wireGuardExecutable)
{
}

QString WireGuardNotFoundFailure::message() const
{
    return wireGuardNotFoundMessage(m_wireGuardExecutable);
}

} // namespace vexo
