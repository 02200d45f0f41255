#pragma once

// Failures of installing, removing and following the tunnel.

#include "core/error/app_exception.h"

#include <QString>
#include <QStringList>

namespace vexo {

// The program that installs or removes the tunnel reported failure. Its text form is
//   "Process failed: " message "\n  Command: " executable " " arguments joined by spaces
class CommandFailure : public OperationalFailure {
public:
    CommandFailure(const QString &executable, const QStringList &arguments, const QString &message);

    const QString &executable() const { return m_executable; }
    const QStringList &arguments() const { return m_arguments; }
    const QString &message() const { return m_message; }
    QString toString() const { return description(); }

private:
    QString m_executable;
    QStringList m_arguments;
    QString m_message;
};

// wireguard.exe is needed and not where the settings say. Its text form is
//   "Invalid state: wireguard.exe was not found at " path ". Set WIREGUARD_EXECUTABLE ..."
class WireGuardNotFoundFailure : public OperationalFailure {
public:
    explicit WireGuardNotFoundFailure(const QString &wireGuardExecutable);

    const QString &wireGuardExecutable() const { return m_wireGuardExecutable; }
    QString message() const;
    QString toString() const { return description(); }

private:
    QString m_wireGuardExecutable;
};

// Creating the configuration directory, or writing or deleting the configuration file, failed.
class FileSystemFailure : public OperationalFailure {
public:
    using OperationalFailure::OperationalFailure;
};

} // namespace vexo
