#include "features/vpn/platform/vpn_windows.h"

#include "features/vpn/platform/powershell_errors.h"
#include "features/vpn/platform/windows_command_line.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <qcoro/qcorotimer.h>

#include <optional>

#ifdef Q_OS_UNIX
#include <unistd.h>
#endif
#ifdef Q_OS_WIN
#include "core/platform/win32/win32_file_access.h"
#endif

namespace vexo {

using namespace std::chrono_literals;

namespace {

const QString schtasksProgram = QStringLiteral("schtasks.exe");
const QString powerShellProgram = QStringLiteral("powershell.exe");
const QString scProgram = QStringLiteral("sc.exe");
const QString helperFileName = QStringLiteral("vexo-windows-helper.exe");
const QString wireGuardFileName = QStringLiteral("wireguard.exe");
const QString configExtension = QStringLiteral(".conf");

// How often the task's state is asked for, and how long to wait after each "running".
constexpr int taskStatePolls = 60;
constexpr std::chrono::milliseconds taskStatePause = 500ms;
constexpr std::chrono::milliseconds statusPollPause = 2s;

QString joinPath(const QString &directory, const QString &name)
{
    return QDir::toNativeSeparators(directory + QLatin1Char('/') + name);
}

// An optional sign and decimal digits, nothing else; anything else (or a value out of range)
// is no whole number.
std::optional<qint64> readWholeNumber(const QString &text)
{
    qsizetype i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) {
        negative = text[i] == u'-';
        ++i;
    }
    if (i == text.size())
        return std::nullopt;
    // Accumulate towards the negative side, which is one wider.
    qint64 value = 0;
    constexpr qint64 lowest = std::numeric_limits<qint64>::min();
    for (; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        if (c < u'0' || c > u'9')
            return std::nullopt;
        const int digit = c - u'0';
        if (value < (lowest + digit) / 10)
            return std::nullopt;
        value = value * 10 - digit;
    }
    if (!negative) {
        if (value == lowest)
            return std::nullopt;
        value = -value;
    }
    return value;
}

void ensureDirectory(const QString &path)
{
    if (!QDir().mkpath(path))
        throw FileSystemFailure(QStringLiteral("Could not create the directory %1").arg(path));
}

// The configuration holds the private key. On Windows a folder under C:\ProgramData lets every
// local user read what is in it, and the read-only flag is all that file permissions set there:
// the folder and the file get a protected access list of their own (the user, SYSTEM, which runs
// the tasks, and Administrators). Elsewhere the file's owner-only mode does it.
void restrictAccess(const QString &path, bool isFolder)
{
#ifdef Q_OS_WIN
    const long status = win32::restrictToUserSystemAndAdministrators(QDir::toNativeSeparators(path).toStdU16String(), isFolder);
    if (status != 0)
        throw FileSystemFailure(QStringLiteral("Could not restrict access to %1 (error %2)").arg(path).arg(status));
#else
    Q_UNUSED(path);
    Q_UNUSED(isFolder);
#endif
}

void ensureConfigDirectory(const QString &path)
{
    ensureDirectory(path);
    restrictAccess(path, true);
}

} // namespace

WindowsVpnPlatform::Settings::Settings()
    : wireGuardExecutable(_defaultWireGuardExecutable())
    , installTaskName(QStringLiteral("VEXO VPN Install Tunnel"))
    , uninstallTaskName(QStringLiteral("VEXO VPN Uninstall Tunnel"))
    , scheduledTaskConfigPath(_defaultScheduledTaskConfigPath())
    , configDirectory(_defaultConfigDirectory())
    , applicationDirectory(QDir::toNativeSeparators(QCoreApplication::applicationDirPath()))
    , runner([](QString executable, QStringList arguments) {
        return runProcess(std::move(executable), std::move(arguments));
    })
    , pause(&pauseFor)
{
}

std::shared_ptr<WindowsVpnPlatform> WindowsVpnPlatform::create()
{
    return create(Settings());
}

std::shared_ptr<WindowsVpnPlatform> WindowsVpnPlatform::create(Settings settings)
{
    return std::shared_ptr<WindowsVpnPlatform>(new WindowsVpnPlatform(std::move(settings)));
}

WindowsVpnPlatform::WindowsVpnPlatform(Settings settings) : m_settings(std::move(settings))
{
}

QString WindowsVpnPlatform::_defaultWireGuardExecutable()
{
    return joinPath(QCoreApplication::applicationDirPath(), wireGuardFileName);
}

QString WindowsVpnPlatform::_defaultScheduledTaskConfigPath()
{
#ifdef Q_OS_WIN
    return QStringLiteral("C:\\ProgramData\\VEXO VPN\\vexo_vpn.conf");
#else
    // The machine-wide data folder has no counterpart that a user may write; the user's own
    // data folder takes its place.
    return joinPath(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation),
                    QStringLiteral("VEXO VPN/vexo_vpn.conf"));
#endif
}

QString WindowsVpnPlatform::_defaultConfigDirectory()
{
    return joinPath(QDir::tempPath(), tunnelName);
}

QString WindowsVpnPlatform::_configFile() const
{
    if (m_settings.useScheduledTask)
        return m_settings.scheduledTaskConfigPath;
    return joinPath(m_settings.configDirectory, tunnelName + configExtension);
}

void WindowsVpnPlatform::_writeConfigFile(const QString &path, const QString &wgConfig)
{
    // The text holds the private key: the file is the owner's alone before anything is written.
    constexpr QFileDevice::Permissions ownerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate, ownerOnly))
        throw FileSystemFailure(QStringLiteral("Could not open %1 for writing: %2").arg(path, file.errorString()));
    if (!file.setPermissions(ownerOnly))
        throw FileSystemFailure(QStringLiteral("Could not restrict access to %1: %2").arg(path, file.errorString()));
    restrictAccess(path, false);
    const QByteArray bytes = wgConfig.toUtf8();
    if (file.write(bytes) != bytes.size() || !file.flush())
        throw FileSystemFailure(QStringLiteral("Could not write %1: %2").arg(path, file.errorString()));
#ifdef Q_OS_UNIX
    // The elevated side reads the file right after; it must be complete on disk.
    if (::fsync(file.handle()) != 0)
        throw FileSystemFailure(QStringLiteral("Could not write %1 to disk").arg(path));
#endif
    file.close();
}

QCoro::Task<> WindowsVpnPlatform::connect(VpnConfig config)
{
    const auto self = shared_from_this();

    if (m_settings.useScheduledTask) {
        const QString file = _configFile();
        ensureConfigDirectory(QFileInfo(file).absolutePath());
        _writeConfigFile(file, config.wgConfig);
        co_await runTask(m_settings.installTaskName);
        co_return;
    }

    const bool hasHelper = co_await _hasHelper();
    if (!hasHelper && !QFileInfo(m_settings.wireGuardExecutable).isFile())
        throw WireGuardNotFoundFailure(m_settings.wireGuardExecutable);
    ensureConfigDirectory(m_settings.configDirectory);
    const QString file = _configFile();
    _writeConfigFile(file, config.wgConfig);

    QStringList helperArguments;
    helperArguments << QStringLiteral("install") << tunnelName << file;
    QStringList wireGuardArguments;
    wireGuardArguments << QStringLiteral("/installtunnelservice") << file;
    // wireguard.exe refuses to install over a tunnel that runs: that one goes first.
    if (!hasHelper && co_await getStatus() != VpnConnectionStatus::disconnected)
        co_await runDirectly(false, {}, uninstallWireGuardArguments());
    co_await runDirectly(hasHelper, helperArguments, wireGuardArguments);
}

QCoro::Task<> WindowsVpnPlatform::disconnect()
{
    const auto self = shared_from_this();

    if (m_settings.useScheduledTask) {
        co_await runTask(m_settings.uninstallTaskName);
    } else {
        const bool hasHelper = co_await _hasHelper();
        QStringList helperArguments;
        helperArguments << QStringLiteral("uninstall") << tunnelName;
        // wireguard.exe fails to remove a tunnel that is not there (any more): nothing to do then.
        if (hasHelper || co_await getStatus() != VpnConnectionStatus::disconnected)
            co_await runDirectly(hasHelper, helperArguments, uninstallWireGuardArguments());
    }

    const QString file = _configFile();
    if (!QFile::remove(file) && QFileInfo::exists(file))
        throw FileSystemFailure(QStringLiteral("Could not delete %1").arg(file));
}

QStringList WindowsVpnPlatform::uninstallWireGuardArguments()
{
    return {QStringLiteral("/uninstalltunnelservice"), tunnelName};
}

QCoro::Task<> WindowsVpnPlatform::runTask(QString taskName)
{
    const auto self = shared_from_this();
    const CommandResult result = co_await _runScheduledTaskAndWait(taskName);
    if (result.exitCode != 0) {
        QStringList arguments;
        arguments << QStringLiteral("/Run") << QStringLiteral("/TN") << taskName;
        throw CommandFailure(schtasksProgram, arguments, result.standardError);
    }
}

QCoro::Task<> WindowsVpnPlatform::runDirectly(bool hasHelper, QStringList helperArguments, QStringList wireGuardArguments)
{
    const auto self = shared_from_this();
    const QString executable = hasHelper ? _bundledHelperExecutable() : m_settings.wireGuardExecutable;
    const QStringList arguments = hasHelper ? helperArguments : wireGuardArguments;
    CommandResult result;
    if (hasHelper)
        result = co_await _runHelper(arguments);
    else
        result = co_await _runWireGuard(arguments);
    if (result.exitCode != 0)
        throw CommandFailure(executable, arguments, result.standardError);
}

QCoro::Task<VpnConnectionStatus> WindowsVpnPlatform::getStatus()
{
    const auto self = shared_from_this();
    // (GCC 12 cannot keep a braced list alive across co_await, hence the named lists.)
    const QStringList arguments = {QStringLiteral("query"), tunnelServiceName};
    const CommandResult result = co_await _defaultRun(scProgram, arguments);
    if (result.exitCode != 0)
        co_return VpnConnectionStatus::disconnected;
    if (result.standardOutput.toUpper().contains(QLatin1String("RUNNING")))
        co_return VpnConnectionStatus::connected;
    co_return VpnConnectionStatus::connecting;
}

std::unique_ptr<VpnStatusStream> WindowsVpnPlatform::watchStatus()
{
    auto stream = std::make_unique<VpnStatusStream>();
    // Runs on by itself; the stream's pointer tells it when to stop.
    auto loop = _statusLoop(shared_from_this(), QPointer<VpnStatusStream>(stream.get()));
    Q_UNUSED(loop);
    return stream;
}

QCoro::Task<> WindowsVpnPlatform::_statusLoop(std::shared_ptr<WindowsVpnPlatform> self, QPointer<VpnStatusStream> stream)
{
    const auto stopped = [&stream] { return !stream || stream->isCancelled(); };
    try {
        // Give the caller the chance to connect before anything happens.
        co_await QCoro::sleepFor(0ms);
        std::optional<VpnConnectionStatus> previous;
        while (!stopped()) {
            const VpnConnectionStatus current = co_await self->getStatus();
            if (stopped())
                break;
            if (current != previous) {
                previous = current;
                stream->deliver(current);
                if (stopped())
                    break;
            }
            co_await self->m_settings.pause(statusPollPause);
        }
    } catch (...) {
        if (!stopped())
            stream->deliverFailure(std::current_exception());
    }
    if (stream)
        stream->deliverFinished();
}

QCoro::Task<CommandResult> WindowsVpnPlatform::_defaultRun(QString executable, QStringList arguments)
{
    return m_settings.runner(std::move(executable), std::move(arguments));
}

QCoro::Task<CommandResult> WindowsVpnPlatform::_runPowerShell(QString commandText)
{
    const auto self = shared_from_this();
    const QStringList arguments = {QStringLiteral("-NoProfile"), QStringLiteral("-ExecutionPolicy"), QStringLiteral("Bypass"),
                                   QStringLiteral("-Command"), std::move(commandText)};
    CommandResult result = co_await _defaultRun(powerShellProgram, arguments);
    // Progress records must not become the text of a failure.
    result.standardError = withoutClixml(result.standardError);
    co_return result;
}

QString WindowsVpnPlatform::_escapePowerShell(const QString &text)
{
    // PowerShell ends a single-quoted string at the typographic single quotes as well (U+2018 to
    // U+201B, as in "O’Brien"); a doubled one stands for itself.
    QString escaped;
    escaped.reserve(text.size() + 2);
    for (const QChar c : text) {
        escaped += c;
        if (c == u'\'' || (c.unicode() >= 0x2018 && c.unicode() <= 0x201B))
            escaped += c;
    }
    return escaped;
}

QCoro::Task<CommandResult> WindowsVpnPlatform::_runScheduledTaskAndWait(QString taskName)
{
    const auto self = shared_from_this();

    // A start that the scheduler holds back (conditions, a queue) or drops (an instance that still
    // runs) leaves an earlier run's state and result in place: only a new last run time shows
    // that this run has begun.
    const QString quotedName = QLatin1Char('\'') + _escapePowerShell(taskName) + QLatin1Char('\'');
    const std::optional<qint64> before = co_await _readLastRunTime(quotedName);
    bool started = false;

    const QStringList runArguments = {QStringLiteral("/Run"), QStringLiteral("/TN"), taskName};
    const CommandResult run = co_await _defaultRun(schtasksProgram, runArguments);
    if (run.exitCode != 0)
        co_return run;

    for (int poll = 0; poll < taskStatePolls; ++poll) {
        // The last run time first, so that a state that says the run is over was read after the
        // run was seen to begin, never before.
        if (!started) {
            const auto now = co_await _readLastRunTime(quotedName);
            started = now && now != before;
        }
        const CommandResult state = co_await _runPowerShell(QStringLiteral("(Get-ScheduledTask -TaskName %1).State").arg(quotedName));
        if (state.exitCode != 0)
            co_return state;
        // Not running (Ready, Queued, Disabled, nothing at all) ends the wait only once this run
        // has begun.
        if (started && state.standardOutput.trimmed().toLower() != QLatin1String("running")) {
            CommandResult info = co_await _runPowerShell(
                QStringLiteral("(Get-ScheduledTaskInfo -TaskName %1).LastTaskResult").arg(quotedName));
            if (const auto lastResult = readWholeNumber(info.standardOutput.trimmed()))
                info.exitCode = *lastResult;
            co_return info;
        }
        co_await m_settings.pause(taskStatePause);
    }

    // The task is left running, or left to start.
    co_return CommandResult{0, 1, QString(),
                            (started ? QStringLiteral("Scheduled task did not finish in time: ")
                                     : QStringLiteral("Scheduled task did not start: "))
                                + taskName};
}

QCoro::Task<std::optional<qint64>> WindowsVpnPlatform::_readLastRunTime(QString quotedTaskName)
{
    const auto self = shared_from_this();
    // A FILETIME number, the same in every culture.
    const CommandResult result = co_await _runPowerShell(
        QStringLiteral("(Get-ScheduledTaskInfo -TaskName %1).LastRunTime.ToFileTimeUtc()").arg(quotedTaskName));
    if (result.exitCode != 0)
        co_return std::nullopt;
    co_return readWholeNumber(result.standardOutput.trimmed());
}

QCoro::Task<CommandResult> WindowsVpnPlatform::_runWireGuard(QStringList arguments)
{
    // Start-Process joins the list with plain spaces into the program's command line, so an
    // argument with a space (a path under "C:\Users\Jane Doe") must carry its own quoting for
    // wireguard.exe to read it as one.
    QStringList quoted;
    for (const QString &argument : arguments) {
        const QString forCommandLine = QString::fromStdWString(quoteWindowsArgument(argument.toStdWString()));
        quoted << QLatin1Char('\'') + _escapePowerShell(forCommandLine) + QLatin1Char('\'');
    }
    const QString commandText = QStringLiteral("$process = Start-Process -FilePath '") + _escapePowerShell(m_settings.wireGuardExecutable)
        + QStringLiteral("' -ArgumentList @(") + quoted.join(QLatin1String(", "))
        + QStringLiteral(") -Verb RunAs -Wait -PassThru; if (-not $process) { exit 1 }; exit $process.ExitCode");
    return _runPowerShell(commandText);
}

QCoro::Task<CommandResult> WindowsVpnPlatform::_runHelper(QStringList arguments)
{
    return _defaultRun(_bundledHelperExecutable(), std::move(arguments));
}

QCoro::Task<bool> WindowsVpnPlatform::_hasHelper()
{
    co_return QFileInfo(_bundledHelperExecutable()).isFile();
}

QString WindowsVpnPlatform::_bundledHelperExecutable() const
{
    return joinPath(m_settings.applicationDirectory, helperFileName);
}

} // namespace vexo
