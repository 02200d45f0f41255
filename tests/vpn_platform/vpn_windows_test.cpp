// The tunnel platform against the host stand-ins (sc.exe, schtasks.exe, powershell.exe,
// wireguard.exe, vexo-windows-helper.exe), run as real processes from the search path, each test
// with a host state folder of its own. Only the pauses are shortened.

#include "scripted_runner.h"
#include "test_support.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QPointer>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <qcoro/qcorotimer.h>

#include <sys/stat.h>

using namespace vexo;
using namespace vexo::test;
using namespace std::chrono_literals;

namespace {

// The default Settings use these same names, as the expected failure texts of the tests using
// default task names show; Host's destructor releases both.
const QString installTask = "VEXO VPN Install Tunnel";
const QString uninstallTask = "VEXO VPN Uninstall Tunnel";

// A WireGuard configuration as the service hands it out. The keys are throwaway test values.
const QString wgConfig = QString::fromUtf8("[Interface]\n"
                                           "# Zürich 节点\n"
                                           "PrivateKey = yAup8SN+mJEFao15oed8vzBId+xv2aVTQvLJtJ7mBbs=\n"
                                           "Address = 10.66.0.2/32\n"
                                           "DNS = 1.1.1.1\n"
                                           "\n"
                                           "[Peer]\n"
                                           "PublicKey = xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=\n"
                                           "AllowedIPs = 0.0.0.0/0\n"
                                           "Endpoint = 127.0.0.1:51820\n");

// The endpoint matches the Endpoint line inside wgConfig. Tests compare written files byte for
// byte with wgConfig.toUtf8(), so the non-ASCII comment line also checks that the text is written
// as UTF-8.
VpnConfig nodeConfig()
{
    return VpnConfig{"127.0.0.1:51820", wgConfig};
}

QString hostBin()
{
    return qEnvironmentVariable("VEXO_HOST_BIN_DIR");
}

// Masking with 07777 drops the file-type bits, so a regular file whose st_mode is 0100600 gives
// 0600. A failed stat gives -1, which matches no expected mode.
int fileMode(const QString &path)
{
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return -1;
    return int(info.st_mode & 07777);
}

// A file that cannot be opened reads as a marker text rather than as empty, so a missing file
// never equals an expected configuration.
QByteArray contents(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

// Gives the failure as a Failure when it is one, else null. keep is set to the same exception_ptr,
// so the caller holds on to the exception while reading through the returned pointer.
template <class Failure>
const Failure *as(const std::exception_ptr &failure, std::exception_ptr &keep)
{
    keep = failure;
    if (!failure)
        return nullptr;
    try {
        std::rethrow_exception(failure);
    } catch (const Failure &e) {
        return &e;
    } catch (...) {
        return nullptr;
    }
}

// Shared by the pause function and the test: every pause asked for, each shortened to a few
// milliseconds.
struct Pauses {
    QList<std::chrono::milliseconds> asked;
};

// Each pause is recorded at the length asked, then lasts 5 ms whatever was asked. Sixty 500 ms
// polls finish in about 0.3 s of real time, while tests compare asked against the nominal lengths.
QCoro::Task<> shortPause(std::shared_ptr<Pauses> pauses, std::chrono::milliseconds duration)
{
    pauses->asked.append(duration);
    co_await QCoro::sleepFor(5ms);
}

// The real runner, with a record of the programs it ran.
struct Runs {
    QStringList executables;
    // Exact string match, so the platform's bare names such as schtasks.exe and full paths such as
    // the helper's are counted apart.
    int count(const QString &executable) const { return int(executables.count(executable)); }
};

// A host state folder of its own, with the two tasks installed as the installer would.
class Host {
public:
    // m_root is constructed before this body runs, so its folder exists when the state path is
    // exported and the tasks are installed for taskConfigPath.
    Host()
    {
        m_root.setAutoRemove(true);
        // Process-wide environment: host programs started later by the platform inherit it, which
        // points them at this test's own state folder. setup passes --state explicitly as well.
        qputenv("VEXO_HOST_STATE_DIR", stateDirectory().toUtf8());
        qputenv("VEXO_HOST_MODE", "simulated");
        setup({"install-tasks", "--config", taskConfigPath()});
    }
    // Releasing both tasks ends any instance a test left held or queued, before m_root removes the
    // folder holding the state.
    ~Host()
    {
        // Nothing of a test may stay behind waiting.
        setup({"release", installTask});
        setup({"release", uninstallTask});
    }

    QString path(const QString &relative) const { return m_root.filePath(relative); }
    QString stateDirectory() const { return path("host state"); }
    QString taskConfigPath() const { return path("ProgramData/VEXO VPN/vexo_vpn.conf"); }

    // schtasks.exe /Run, as another program would start the task; its exit code.
    int startTask(const QString &task) const
    {
        // Waits with no time limit (-1) and reports only the exit code; the output is discarded.
        QProcess process;
        process.start(hostBin() + "/schtasks.exe", {"/Run", "/TN", task});
        process.waitForFinished(-1);
        return process.exitCode();
    }

    // The task's state as PowerShell reports it.
    QString taskState(const QString &task) const
    {
        QProcess process;
        // Trims the trailing line break so callers can compare with plain state names such as
        // Ready or Queued.
        process.start(hostBin() + "/powershell.exe", {"-Command", "(Get-ScheduledTask -TaskName '" + task + "').State"});
        process.waitForFinished(-1);
        return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
    }

    // vexo-host-setup with the given command; its standard output.
    QString setup(const QStringList &arguments) const
    {
        QProcess process;
        // A non-zero exit only logs a warning and the output is still returned, so a failed setup
        // shows up later as a failed comparison.
        process.start(hostBin() + "/vexo-host-setup", QStringList{"--state", stateDirectory()} + arguments);
        process.waitForFinished(-1);
        if (process.exitCode() != 0)
            qWarning("vexo-host-setup %s: %s", qPrintable(arguments.join(' ')), process.readAllStandardError().constData());
        return QString::fromUtf8(process.readAllStandardOutput());
    }

    // Held by shared_ptr, so the lambdas placed in Settings keep the records alive even if the
    // platform outlives this Host. Tests read the same records through host.pauses and host.runs.
    std::shared_ptr<Pauses> pauses = std::make_shared<Pauses>();
    std::shared_ptr<Runs> runs = std::make_shared<Runs>();

    WindowsVpnPlatform::Settings scheduledTaskSettings() const
    {
        WindowsVpnPlatform::Settings settings;
        settings.scheduledTaskConfigPath = taskConfigPath();
        settings.configDirectory = path("temp/vexo_vpn");
        // No helper and no wireguard.exe here: scheduled-task mode needs neither.
        settings.applicationDirectory = path("client");
        settings.wireGuardExecutable = path("client/wireguard.exe");
        // Captures the shared_ptr by value. The platform's pauses are recorded and shortened
        // instead of being waited out in full.
        settings.pause = [pauses = pauses](std::chrono::milliseconds duration) { return shortPause(pauses, duration); };
        // Records the executable exactly as the platform passes it, then starts it for real. Bare
        // names resolve through PATH, which initTestCase prefixes with the host program folder.
        settings.runner = [runs = runs](QString executable, QStringList arguments) {
            runs->executables << executable;
            return runProcess(std::move(executable), std::move(arguments));
        };
        return settings;
    }

    WindowsVpnPlatform::Settings helperSettings() const
    {
        auto settings = scheduledTaskSettings();
        // With the scheduled task off and applicationDirectory set to the host program folder, the
        // helper is taken from there, as the tests' expected path
        // hostBin()/vexo-windows-helper.exe shows.
        settings.useScheduledTask = false;
        settings.applicationDirectory = hostBin();
        return settings;
    }

    WindowsVpnPlatform::Settings directSettings() const
    {
        auto settings = scheduledTaskSettings();
        settings.useScheduledTask = false;
        // Direct mode takes wireguard.exe by full path from the host program folder. The rest of
        // scheduledTaskSettings, including the recording runner and the short pause, is kept.
        settings.wireGuardExecutable = hostBin() + "/wireguard.exe";
        // A folder with a space, as under "C:\Users\Jane Doe\AppData\Local\Temp".
        settings.configDirectory = path("Jane Doe/Temp/vexo_vpn");
        return settings;
    }

private:
    QTemporaryDir m_root;
};

} // namespace

class VpnWindowsTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        // The PATH change below only works if the host programs are present; failing here stops
        // every test with one clear message.
        QVERIFY2(QFileInfo(hostBin() + "/sc.exe").isExecutable(), "VEXO_HOST_BIN_DIR must hold the host stand-ins");
        // Colon-separated, as on POSIX. Putting the host program folder first makes bare names
        // such as sc.exe and schtasks.exe resolve there, for the platform and for Host alike.
        qputenv("PATH", hostBin().toUtf8() + ':' + qgetenv("PATH"));
    }

    // ---- Scheduled-task mode ----

    void connectWritesTheFileAndRunsTheInstallTask()
    {
        Host host;
        const auto platform = WindowsVpnPlatform::create(host.scheduledTaskSettings());
        // A fresh Host has nothing installed, so the sc.exe query answers disconnected before
        // connect writes anything.
        QCOMPARE(run(platform->getStatus()), VpnConnectionStatus::disconnected);

        run(platform->connect(nodeConfig()));

        const QString file = host.taskConfigPath();
        QCOMPARE(contents(file), wgConfig.toUtf8());
        // The file holds the private key, so only its owner may read or write it.
        QCOMPARE(fileMode(file), 0600);
        QCOMPARE(run(platform->getStatus()), VpnConnectionStatus::connected);
        // Exactly one schtasks.exe run, the /Run start. The waiting around it goes through
        // powershell.exe, which this count leaves out.
        QCOMPARE(host.runs->count("schtasks.exe"), 1);
        // Nothing of the other modes was touched.
        QVERIFY(!QFileInfo::exists(host.path("temp/vexo_vpn")));
    }

    void connectReplacesAnEarlierFileAndItsAccess()
    {
        Host host;
        // An earlier file, longer than the new configuration and readable by group and others,
        // checks that connect truncates it and tightens its mode.
        QVERIFY(QDir().mkpath(QFileInfo(host.taskConfigPath()).path()));
        QFile earlier(host.taskConfigPath());
        QVERIFY(earlier.open(QIODevice::WriteOnly));
        earlier.write(QByteArray(5000, '#'));
        earlier.close();
        QVERIFY(earlier.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther));

        const auto platform = WindowsVpnPlatform::create(host.scheduledTaskSettings());
        run(platform->connect(nodeConfig()));
        // A second configuration that differs only in its address, so the comparison below shows
        // that the file was replaced.
        const QString second = QString(wgConfig).replace("10.66.0.2", "10.66.0.3");
        // The second connect runs while the first tunnel is installed; failureOf lets the failure
        // text be printed if it fails.
        const std::exception_ptr failure = failureOf(platform->connect(VpnConfig{"127.0.0.1:51820", second}));
        QVERIFY2(!failure, qPrintable(failureText(failure)));

        QCOMPARE(contents(host.taskConfigPath()), second.toUtf8());
        // Still 0600, although the file was 0644 before the first connect.
        QCOMPARE(fileMode(host.taskConfigPath()), 0600);
        QCOMPARE(run(platform->getStatus()), VpnConnectionStatus::connected);
    }

    void disconnectRemovesTheTunnelAndTheFile()
    {
        Host host;
        const auto platform = WindowsVpnPlatform::create(host.scheduledTaskSettings());
        run(platform->connect(nodeConfig()));

        run(platform->disconnect());

        QCOMPARE(run(platform->getStatus()), VpnConnectionStatus::disconnected);
        QVERIFY(!QFileInfo::exists(host.taskConfigPath()));
        // Again, with nothing installed and no file left: the task decides, and it succeeds.
        run(platform->disconnect());
        // Three /Run starts in all: one for connect and one for each of the two disconnects.
        QCOMPARE(host.runs->count("schtasks.exe"), 3);
    }

    void aFailedTaskBecomesACommandFailure_data()
    {
        QTest::addColumn<bool>("installing");
        QTest::newRow("install") << true;
        QTest::newRow("uninstall") << false;
    }

    void aFailedTaskBecomesACommandFailure()
    {
        QFETCH(bool, installing);
        Host host;
        const auto platform = WindowsVpnPlatform::create(host.scheduledTaskSettings());
        // The uninstall row needs an installed tunnel and a written file before its task is made
        // to fail.
        if (!installing)
            run(platform->connect(nodeConfig()));
        const QString task = installing ? installTask : uninstallTask;
        // The fail command gives the task this non-zero code as its result. Nothing below checks
        // the code itself, only that the platform reports a failure.
        host.setup({"fail", task, "2147942402"});

        std::exception_ptr keep;
        // connect for the install row and disconnect for the uninstall row; keep holds the
        // exception while failure is read.
        const auto *failure = as<CommandFailure>(failureOf(installing ? platform->connect(nodeConfig()) : platform->disconnect()), keep);

        QVERIFY(failure);
        QCOMPARE(failure->executable(), "schtasks.exe");
        QCOMPARE(failure->arguments(), QStringList({"/Run", "/TN", task}));
        // A task's failure shows only in its last result; nothing is said on standard error.
        QCOMPARE(failure->message(), "");
        // failureText joins "Process failed: ", the message (empty here), a line break, and the
        // command with its arguments joined by spaces.
        QCOMPARE(failureText(keep), "Process failed: \n  Command: schtasks.exe /Run /TN " + task);
        // A failed task counts as a command failure, not as a defect.
        QVERIFY(!isDefect(keep));
        // The file stays after a failed install and after a failed removal.
        QCOMPARE(contents(host.taskConfigPath()), wgConfig.toUtf8());
    }

    void aMissingTaskIsReportedWithTheSchedulersMessage()
    {
        Host host;
        auto settings = host.scheduledTaskSettings();
        // A task name that install-tasks never created, so schtasks.exe itself fails the start.
        settings.installTaskName = "VEXO VPN Missing Task";
        const auto platform = WindowsVpnPlatform::create(settings);

        std::exception_ptr keep;
        const auto *failure = as<CommandFailure>(failureOf(platform->connect(nodeConfig())), keep);

        QVERIFY(failure);
        // The scheduler's standard error becomes the message unchanged, including its carriage
        // return and line feed.
        QCOMPARE(failure->message(), "ERROR: The system cannot find the file specified.\r\n");
        QCOMPARE(failureText(keep), "Process failed: ERROR: The system cannot find the file specified.\r\n"
                                    "\n  Command: schtasks.exe /Run /TN VEXO VPN Missing Task");
        // Only the last run time was asked for, before the start.
        QCOMPARE(host.runs->count("powershell.exe"), 1);
    }

    void aTaskThatNeverEndsTimesOut()
    {
        Host host;
        // hang keeps every run of the install task going until it is released, which nothing here
        // does before the Host is destroyed.
        host.setup({"hang", installTask});
        const auto platform = WindowsVpnPlatform::create(host.scheduledTaskSettings());
        QElapsedTimer clock;
        clock.start();

        std::exception_ptr keep;
        const auto *failure = as<CommandFailure>(failureOf(platform->connect(nodeConfig())), keep);

        // Logs the real time spent, which the 5 ms pauses keep short; the test sets no bound on
        // it.
        qInfo("60 real state queries took %lld ms", clock.elapsed());
        QVERIFY(failure);
        QCOMPARE(failure->message(), "Scheduled task did not finish in time: VEXO VPN Install Tunnel");
        QCOMPARE(failureText(keep), "Process failed: Scheduled task did not finish in time: VEXO VPN Install Tunnel"
                                    "\n  Command: schtasks.exe /Run /TN VEXO VPN Install Tunnel");
        // The last run time before the start and once after it, then 60 state queries.
        QCOMPARE(host.runs->count("powershell.exe"), 62);
        // Sixty pauses of 500 ms each: the wait gives up after 60 × 500 ms = 30 s of nominal time.
        QCOMPARE(host.pauses->asked, QList<std::chrono::milliseconds>(60, 500ms));
        // The task never finished, so no tunnel was installed.
        QCOMPARE(run(platform->getStatus()), VpnConnectionStatus::disconnected);
    }

    void aSlowTaskIsWaitedFor()
    {
        Host host;
        host.setup({"hang", installTask});
        const auto platform = WindowsVpnPlatform::create(host.scheduledTaskSettings());
        // Let the task go after a few state queries.
        QTimer release;
        // Checks every 5 ms and releases the task once three pauses have been asked for, so the
        // platform has polled a running task at least three times.
        QObject::connect(&release, &QTimer::timeout, &release, [&] {
            if (host.pauses->asked.size() >= 3) {
                host.setup({"release", installTask});
                release.stop();
            }
        });
        release.start(5);

        const std::exception_ptr failure = failureOf(platform->connect(nodeConfig()));

        QVERIFY2(!failure, qPrintable(failureText(failure)));
        QVERIFY(host.pauses->asked.size() >= 3);
        // The last run time twice, a state query per pause and one more, the last result.
        QCOMPARE(host.runs->count("powershell.exe"), host.pauses->asked.size() + 4);
        QCOMPARE(run(platform->getStatus()), VpnConnectionStatus::connected);
    }

    void aDirectoryThatCannotBeMadeIsAFileSystemFailure()
    {
        Host host;
        // A plain file named ProgramData stands where the configuration folder's parent must be
        // made, so making that folder fails.
        QFile blocker(host.path("ProgramData"));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        const auto platform = WindowsVpnPlatform::create(host.scheduledTaskSettings());

        std::exception_ptr keep;
        QVERIFY(as<FileSystemFailure>(failureOf(platform->connect(nodeConfig())), keep));
        // The failure text must not carry the configuration's private key.
        QVERIFY(!failureText(keep).contains("PrivateKey"));
        // The failure comes before any program is run.
        QCOMPARE(host.runs->executables, QStringList());
    }

    void programsThatCannotStartPassThrough()
    {
        Host host;
        const auto platform = WindowsVpnPlatform::create(host.scheduledTaskSettings());
        const QByteArray path = qgetenv("PATH");
        // A folder that does not exist, so no bare program name resolves and every start fails.
        qputenv("PATH", host.path("empty").toUtf8());
        // Both failures are captured before PATH is restored, because a QVERIFY failing earlier
        // would return and leave PATH broken for the later tests.
        std::exception_ptr connectFailure = failureOf(platform->connect(nodeConfig()));
        std::exception_ptr statusFailure = failureOf(platform->getStatus());
        qputenv("PATH", path);

        std::exception_ptr keep;
        const auto *start = as<ProcessStartFailure>(connectFailure, keep);
        QVERIFY(start);
        // connect's first program is the install task's last-run-time query, so its start failure
        // surfaces before schtasks.exe is tried.
        QCOMPARE(start->commandLine(), "powershell.exe -NoProfile -ExecutionPolicy Bypass -Command "
                                       "\"(Get-ScheduledTaskInfo -TaskName 'VEXO VPN Install Tunnel').LastRunTime.ToFileTimeUtc()\"");
        QVERIFY(as<ProcessStartFailure>(statusFailure, keep));
        // getStatus fails on its sc.exe query of the tunnel service.
        QCOMPARE(static_cast<const ProcessStartFailure *>(as<ProcessStartFailure>(statusFailure, keep))->commandLine(),
                 "sc.exe query WireGuardTunnel$vexo_vpn");
    }

    void theDefaultFileIsWhereTheInstalledTasksLook()
    {
        // vexo-host-setup without --config installs the tasks for its default file.
        Host host;
        // Run again without --config, so that the output names the default file.
        const QString output = host.setup({"install-tasks"});
        // A default-constructed Settings carries the platform's default path, which must be the
        // file the installed tasks read.
        const WindowsVpnPlatform::Settings defaults;
        QVERIFY2(output.contains("Configuration file: " + defaults.scheduledTaskConfigPath + "\n"), qPrintable(output));
    }

    // A start that never turns into a run must not pass for one: the previous run's result (0
    // here) is not this run's.
    void aTaskThatNeverStartsIsAFailure_data()
    {
        QTest::addColumn<QString>("hook");
        QTest::addColumn<bool>("installing");
        // Each row waits out all 60 polls; the scripted tests have the other combinations.
        QTest::newRow("install held by a condition") << "hold" << true;
        QTest::newRow("uninstall queued past the wait") << "queue" << false;
    }

    void aTaskThatNeverStartsIsAFailure()
    {
        QFETCH(QString, hook);
        QFETCH(bool, installing);
        Host host;
        const auto platform = WindowsVpnPlatform::create(host.scheduledTaskSettings());
        // The earlier runs of both tasks succeeded.
        run(platform->connect(nodeConfig()));
        run(platform->disconnect());
        if (!installing)
            run(platform->connect(nodeConfig()));
        const QString task = installing ? installTask : uninstallTask;
        // hold or queue keeps the start from ever turning into a run while the platform polls.
        host.setup({hook, task});
        // Only the pauses of the coming call are counted.
        host.pauses->asked.clear();

        std::exception_ptr keep;
        const auto *failure = as<CommandFailure>(failureOf(installing ? platform->connect(nodeConfig()) : platform->disconnect()), keep);

        QVERIFY(failure);
        QCOMPARE(failure->message(), "Scheduled task did not start: " + task);
        QCOMPARE(failure->arguments(), QStringList({"/Run", "/TN", task}));
        // All 60 polls of 500 ms pass before the platform gives up.
        QCOMPARE(host.pauses->asked, QList<std::chrono::milliseconds>(60, 500ms));
        // Nothing changed: no tunnel after the install, the tunnel and its file after the removal.
        QCOMPARE(run(platform->getStatus()), installing ? VpnConnectionStatus::disconnected : VpnConnectionStatus::connected);
        // After either row the file written by the earlier connect is still in place and
        // unchanged.
        QCOMPARE(contents(host.taskConfigPath()), wgConfig.toUtf8());
    }

    void aQueuedRunIsWaitedFor()
    {
        Host host;
        host.setup({"queue", installTask});
        const auto platform = WindowsVpnPlatform::create(host.scheduledTaskSettings());
        QTimer release;
        // Once three pauses have passed, checks that the start is waiting as Queued, then lets it
        // run.
        QObject::connect(&release, &QTimer::timeout, &release, [&] {
            if (host.pauses->asked.size() >= 3) {
                QCOMPARE(host.taskState(installTask), "Queued");
                host.setup({"release", installTask});
                release.stop();
            }
        });
        release.start(5);

        const std::exception_ptr failure = failureOf(platform->connect(nodeConfig()));

        QVERIFY2(!failure, qPrintable(failureText(failure)));
        QVERIFY(host.pauses->asked.size() >= 3);
        // The queued run went ahead after the release, so the tunnel is installed.
        QCOMPARE(run(platform->getStatus()), VpnConnectionStatus::connected);
    }

    // A task that ignores new starts while an instance runs (the scheduler's default) drops ours;
    // the instance that was running ends, and its result is not ours.
    void aStartDroppedForARunningInstanceIsAFailure()
    {
        Host host;
        // create-task defines the install task anew with /bin/true as its action, replacing the
        // definition that install-tasks made.
        host.setup({"create-task", installTask, "/bin/true"});
        host.setup({"hang", installTask});
        // An instance is started and held before the platform runs, so the platform's own start
        // arrives while that instance is running.
        QCOMPARE(host.startTask(installTask), 0);
        auto settings = host.scheduledTaskSettings();
        // Once our start has been asked for, the earlier instance ends.
        settings.runner = [&host, runs = host.runs](QString executable, QStringList arguments) -> QCoro::Task<CommandResult> {
            runs->executables << executable;
            // Only the platform's schtasks.exe start triggers the release; the PowerShell queries
            // pass through unchanged.
            const bool start = executable == "schtasks.exe";
            CommandResult result = co_await runProcess(std::move(executable), std::move(arguments));
            if (start) {
                host.setup({"release", installTask});
                // Blocks for up to 400 × 10 ms = 4 s until the earlier instance has ended and the
                // task reads Ready, so the platform's polls see the end of a run that was not its
                // own.
                for (int i = 0; i < 400 && host.taskState(installTask) != "Ready"; ++i)
                    QThread::msleep(10);
            }
            co_return result;
        };
        const auto platform = WindowsVpnPlatform::create(settings);

        std::exception_ptr keep;
        const auto *failure = as<CommandFailure>(failureOf(platform->connect(nodeConfig())), keep);

        QVERIFY(failure);
        // A dropped start is reported with the same message as a start that never turns into a
        // run.
        QCOMPARE(failure->message(), "Scheduled task did not start: " + installTask);
    }

    // The installer's tasks queue a start instead: it runs after the earlier instance, and its
    // own result counts.
    void aStartQueuedBehindARunningInstanceRuns()
    {
        Host host;
        host.setup({"hang", installTask});
        // An instance is held running when the platform's start arrives, so that start has to
        // queue behind it.
        QCOMPARE(host.startTask(installTask), 0);
        auto settings = host.scheduledTaskSettings();
        settings.runner = [&host, runs = host.runs](QString executable, QStringList arguments) -> QCoro::Task<CommandResult> {
            runs->executables << executable;
            const bool start = executable == "schtasks.exe";
            CommandResult result = co_await runProcess(std::move(executable), std::move(arguments));
            // The held instance is let go right after the platform's start, so the queued start
            // runs next.
            if (start)
                host.setup({"release", installTask});
            co_return result;
        };
        const auto platform = WindowsVpnPlatform::create(settings);

        const std::exception_ptr failure = failureOf(platform->connect(nodeConfig()));

        QVERIFY2(!failure, qPrintable(failureText(failure)));
        QCOMPARE(run(platform->getStatus()), VpnConnectionStatus::connected);
        // Ready afterwards: the queued run has ended too.
        QCOMPARE(host.taskState(installTask), "Ready");
    }

    // ---- Helper mode ----

    void helperModeInstallsAndRemovesThroughTheHelper()
    {
        Host host;
        const auto platform = WindowsVpnPlatform::create(host.helperSettings());
        // In helper mode the file is written as vexo_vpn.conf in configDirectory.
        const QString file = host.path("temp/vexo_vpn/vexo_vpn.conf");

        run(platform->connect(nodeConfig()));
        QCOMPARE(contents(file), wgConfig.toUtf8());
        QCOMPARE(fileMode(file), 0600);
        QCOMPARE(run(platform->getStatus()), VpnConnectionStatus::connected);

        run(platform->disconnect());
        QVERIFY(!QFileInfo::exists(file));
        QCOMPARE(run(platform->getStatus()), VpnConnectionStatus::disconnected);
        // Two helper runs, install and remove, both by the full path inside applicationDirectory.
        QCOMPARE(host.runs->count(hostBin() + "/vexo-windows-helper.exe"), 2);
        // Neither the scheduler nor PowerShell is used in this mode.
        QCOMPARE(host.runs->count("schtasks.exe") + host.runs->count("powershell.exe"), 0);
    }

    void aHelperFailureCarriesItsMessage()
    {
        Host host;
        const auto platform = WindowsVpnPlatform::create(host.helperSettings());
        const QString file = host.path("temp/vexo_vpn/vexo_vpn.conf");

        std::exception_ptr keep;
        // A configuration that the helper rejects, so the helper exits with an error text.
        const auto *failure = as<CommandFailure>(failureOf(platform->connect(VpnConfig{"127.0.0.1:51820", "[Interface]\nNonsense\n"})), keep);

        QVERIFY(failure);
        QCOMPARE(failure->executable(), hostBin() + "/vexo-windows-helper.exe");
        // The helper gets the tunnel name and the path of the configuration file.
        QCOMPARE(failure->arguments(), QStringList({"install", "vexo_vpn", file}));
        QVERIFY(!failure->message().isEmpty());
        QCOMPARE(failureText(keep), "Process failed: " + failure->message() + "\n  Command: " + hostBin()
                                        + "/vexo-windows-helper.exe install vexo_vpn " + file);
        // The written file is left in place after the helper fails.
        QVERIFY(QFileInfo::exists(file));
    }

    // ---- Direct mode ----

    void directModeRunsWireGuardThroughPowerShell()
    {
        Host host;
        const auto settings = host.directSettings();
        const auto platform = WindowsVpnPlatform::create(settings);
        const QString file = settings.configDirectory + "/vexo_vpn.conf";

        run(platform->connect(nodeConfig()));
        QCOMPARE(contents(file), wgConfig.toUtf8());
        QCOMPARE(fileMode(file), 0600);
        QCOMPARE(run(platform->getStatus()), VpnConnectionStatus::connected);

        run(platform->disconnect());
        QVERIFY(!QFileInfo::exists(file));
        QCOMPARE(run(platform->getStatus()), VpnConnectionStatus::disconnected);
        // One PowerShell run each for connect and disconnect; status goes through sc.exe.
        QCOMPARE(host.runs->count("powershell.exe"), 2);
    }

    void directModeWithoutWireGuardFailsBeforeWriting()
    {
        Host host;
        auto settings = host.directSettings();
        // A path where no file exists.
        settings.wireGuardExecutable = host.path("client/wireguard.exe");
        const auto platform = WindowsVpnPlatform::create(settings);

        std::exception_ptr keep;
        const auto *failure = as<WireGuardNotFoundFailure>(failureOf(platform->connect(nodeConfig())), keep);

        QVERIFY(failure);
        QCOMPARE(failureText(keep), "Invalid state: wireguard.exe was not found at " + settings.wireGuardExecutable
                                        + ". Set WIREGUARD_EXECUTABLE or bundle the official WireGuard CLI.");
        QVERIFY(!isDefect(keep));
        // Not even the configuration folder is made.
        QVERIFY(!QFileInfo::exists(settings.configDirectory));
        QCOMPARE(host.runs->executables, QStringList());
    }

    void directModeDisconnectLeavesTheOutcomeToPowerShell()
    {
        Host host;
        auto settings = host.directSettings();
        settings.wireGuardExecutable = host.path("client/wireguard.exe");
        const auto platform = WindowsVpnPlatform::create(settings);
        // A tunnel is installed, by other means.
        QVERIFY(QDir().mkpath(QFileInfo(host.taskConfigPath()).path()));
        // A configuration is written to the task path and installed through the helper, so the
        // tunnel exists without this platform's connect.
        QFile config(host.taskConfigPath());
        QVERIFY(config.open(QIODevice::WriteOnly));
        config.write(wgConfig.toUtf8());
        config.close();
        // The helper must succeed, or the disconnect below would not find a tunnel to act on.
        QCOMPARE(QProcess::execute(hostBin() + "/vexo-windows-helper.exe", {"install", "vexo_vpn", host.taskConfigPath()}), 0);

        // Without wireguard.exe, Start-Process reports the missing program and starts nothing: a
        // failure, with PowerShell's text.
        std::exception_ptr keep;
        const auto *failure = as<CommandFailure>(failureOf(platform->disconnect()), keep);
        QVERIFY(failure);
        QVERIFY2(failure->message().contains("The system cannot find the file specified."), qPrintable(failure->message()));
        // Unlike connect in the test above, disconnect does not check for wireguard.exe first: it
        // reaches PowerShell once and reports PowerShell's error.
        QCOMPARE(host.runs->count("powershell.exe"), 1);
    }

    // A declined elevation prompt (or any start failure of Start-Process) is an error of
    // Start-Process, and "exit $null" would be 0: the command must fail instead.
    void directModeDeclinedElevationIsAFailure()
    {
        Host host;
        const auto settings = host.directSettings();
        const auto platform = WindowsVpnPlatform::create(settings);
        const QString file = settings.configDirectory + "/vexo_vpn.conf";
        // With decline-elevation on, the PowerShell host program's Start-Process fails as if the
        // prompt had been declined.
        host.setup({"decline-elevation", "on"});

        std::exception_ptr keep;
        const auto *failure = as<CommandFailure>(failureOf(platform->connect(nodeConfig())), keep);
        QVERIFY(failure);
        QCOMPARE(failure->message(), "Start-Process : This command cannot be run due to the error: The operation was canceled by the user.\r\n");
        // The failed connect installed no tunnel.
        QCOMPARE(run(platform->getStatus()), VpnConnectionStatus::disconnected);

        host.setup({"decline-elevation", "off"});
        run(platform->connect(nodeConfig()));
        // Declined again, this time for the removal, so the tunnel and its file must both remain.
        host.setup({"decline-elevation", "on"});
        QVERIFY(as<CommandFailure>(failureOf(platform->disconnect()), keep));
        QCOMPARE(run(platform->getStatus()), VpnConnectionStatus::connected);
        QVERIFY(QFileInfo::exists(file));
    }

    // Windows PowerShell may write its standard error as CLIXML, progress records first; a
    // failure shows the error's own text.
    void powerShellProgressRecordsStayOutOfFailures()
    {
        Host host;
        const auto platform = WindowsVpnPlatform::create(host.directSettings());
        // With progress-records on, the PowerShell host program puts CLIXML progress records ahead
        // of its standard error.
        host.setup({"progress-records", "on"});
        host.setup({"decline-elevation", "on"});

        std::exception_ptr keep;
        const auto *failure = as<CommandFailure>(failureOf(platform->connect(nodeConfig())), keep);

        QVERIFY(failure);
        QCOMPARE(failure->message(), "Start-Process : This command cannot be run due to the error: The operation was canceled by the user.\r\n");
        // Nothing of the CLIXML wrapper reaches the failure text.
        QVERIFY(!failureText(keep).contains("CLIXML"));
    }

    // wireguard.exe refuses to install over a running tunnel and fails to remove one that is
    // not there; switching nodes and switching off after the tunnel went away still work.
    void directModeConnectWhileConnectedReplacesTheTunnel()
    {
        Host host;
        const auto settings = host.directSettings();
        const auto platform = WindowsVpnPlatform::create(settings);
        run(platform->connect(nodeConfig()));
        QCOMPARE(run(platform->getStatus()), VpnConnectionStatus::connected);

        const QString second = QString(wgConfig).replace("10.66.0.2", "10.66.0.3");
        // A second connect over the running tunnel; afterwards the file holds the second
        // configuration.
        const std::exception_ptr failure = failureOf(platform->connect(VpnConfig{"127.0.0.1:51820", second}));
        QVERIFY2(!failure, qPrintable(failureText(failure)));

        QCOMPARE(run(platform->getStatus()), VpnConnectionStatus::connected);
        QCOMPARE(contents(settings.configDirectory + "/vexo_vpn.conf"), second.toUtf8());
    }

    void directModeDisconnectAfterTheServiceVanishedSucceeds()
    {
        Host host;
        const auto settings = host.directSettings();
        const auto platform = WindowsVpnPlatform::create(settings);
        const QString file = settings.configDirectory + "/vexo_vpn.conf";
        run(platform->connect(nodeConfig()));
        // Removes the tunnel service without the platform knowing; the status check confirms it is
        // gone before disconnect runs.
        QProcess::execute(hostBin() + "/wireguard.exe", {"/uninstalltunnelservice", "vexo_vpn"});
        QCOMPARE(run(platform->getStatus()), VpnConnectionStatus::disconnected);

        // disconnect still succeeds and deletes the file, although wireguard.exe has no tunnel
        // left to remove.
        const std::exception_ptr failure = failureOf(platform->disconnect());

        QVERIFY2(!failure, qPrintable(failureText(failure)));
        QVERIFY(!QFileInfo::exists(file));
    }

    // PowerShell also ends a single-quoted string at a typographic quote, as in a user folder
    // named O’Brien.
    void typographicQuotesInPathsReachPowerShellIntact()
    {
        Host host;
        auto settings = host.directSettings();
        // Several kinds of typographic single quote in one folder name, each of which a
        // single-quoted PowerShell string would otherwise end at.
        const QString folder = host.path(QString::fromUtf8("O’Brien ‘x‛"));
        QVERIFY(QDir().mkpath(folder));
        // A copy of wireguard.exe inside that folder, so the program path handed to PowerShell
        // contains the quotes.
        QVERIFY(QFile::copy(hostBin() + "/wireguard.exe", folder + "/wireguard.exe"));
        // Owner read and execute, so the copy can be run.
        QVERIFY(QFile::setPermissions(folder + "/wireguard.exe", QFile::ReadOwner | QFile::ExeOwner));
        settings.wireGuardExecutable = folder + "/wireguard.exe";
        // The configuration path contains the quotes as well, so both paths given to PowerShell
        // are exercised.
        settings.configDirectory = folder + "/Temp/vexo_vpn";
        const auto platform = WindowsVpnPlatform::create(settings);

        std::exception_ptr failure = failureOf(platform->connect(nodeConfig()));
        QVERIFY2(!failure, qPrintable(failureText(failure)));
        QCOMPARE(run(platform->getStatus()), VpnConnectionStatus::connected);
        failure = failureOf(platform->disconnect());
        QVERIFY2(!failure, qPrintable(failureText(failure)));
        QCOMPARE(run(platform->getStatus()), VpnConnectionStatus::disconnected);
    }

    // ---- Status ----

    void statusFollowsTheService_data()
    {
        QTest::addColumn<QString>("serviceState");
        QTest::addColumn<VpnConnectionStatus>("status");
        QTest::newRow("running") << "RUNNING" << VpnConnectionStatus::connected;
        // A service that exists but is not RUNNING counts as connecting, whether it is stopped or
        // changing state.
        QTest::newRow("stopped") << "STOPPED" << VpnConnectionStatus::connecting;
        QTest::newRow("starting") << "START_PENDING" << VpnConnectionStatus::connecting;
        QTest::newRow("stopping") << "STOP_PENDING" << VpnConnectionStatus::connecting;
    }

    void statusFollowsTheService()
    {
        QFETCH(QString, serviceState);
        QFETCH(VpnConnectionStatus, status);
        Host host;
        const auto platform = WindowsVpnPlatform::create(host.helperSettings());
        run(platform->connect(nodeConfig()));
        // Sets the state the sc.exe host program reports for the tunnel's service, after connect
        // installed it.
        host.setup({"service-state", "WireGuardTunnel$vexo_vpn", serviceState});
        QCOMPARE(run(platform->getStatus()), status);
    }

    void statusReadsTheServiceManagersAnswer_data()
    {
        QTest::addColumn<CommandResult>("answer");
        QTest::addColumn<VpnConnectionStatus>("status");
        // A non-zero exit code counts as disconnected, whatever the text says.
        QTest::newRow("no such service") << result(1060, "The specified service does not exist as an installed service.")
                                         << VpnConnectionStatus::disconnected;
        QTest::newRow("access denied") << result(5, "[SC] OpenService FAILED 5: Access is denied.") << VpnConnectionStatus::disconnected;
        // RUNNING is matched regardless of case, so the lower-case row also counts as connected.
        QTest::newRow("running, lower case") << result(0, "STATE : 4 running") << VpnConnectionStatus::connected;
        QTest::newRow("running") << result(0, "STATE              : 4  RUNNING \r\n") << VpnConnectionStatus::connected;
        QTest::newRow("stopped") << result(0, "STATE              : 1  STOPPED \r\n") << VpnConnectionStatus::connecting;
        // Exit code 0 with no RUNNING in the output, or with no output at all, counts as
        // connecting.
        QTest::newRow("nothing said") << result(0) << VpnConnectionStatus::connecting;
    }

    void statusReadsTheServiceManagersAnswer()
    {
        QFETCH(CommandResult, answer);
        QFETCH(VpnConnectionStatus, status);
        auto script = std::make_shared<ScriptedRunner>();
        // Every run gets the same answer.
        script->answer = [answer](const RecordedRun &) { return answer; };
        WindowsVpnPlatform::Settings settings;
        // Only the runner is replaced; the rest of Settings keeps its defaults, and no real
        // program is started.
        settings.runner = script->runner();
        const auto platform = WindowsVpnPlatform::create(settings);

        QCOMPARE(run(platform->getStatus()), status);
        // getStatus makes exactly one query.
        QCOMPARE(script->runs.size(), 1);
        QCOMPARE(script->runs[0].executable, "sc.exe");
        // The service name is WireGuardTunnel$ followed by the tunnel name vexo_vpn.
        QCOMPARE(script->runs[0].arguments, QStringList({"query", "WireGuardTunnel$vexo_vpn"}));
    }

    void statusTextForms()
    {
        QCOMPARE(toText(VpnConnectionStatus::disconnected), "VpnConnectionStatus.disconnected");
        QCOMPARE(toText(VpnConnectionStatus::connecting), "VpnConnectionStatus.connecting");
        QCOMPARE(toText(VpnConnectionStatus::connected), "VpnConnectionStatus.connected");
        QCOMPARE(toText(VpnConnectionStatus::disconnecting), "VpnConnectionStatus.disconnecting");
        QCOMPARE(toText(VpnConnectionStatus::error), "VpnConnectionStatus.error");
        // Pins the enumeration's order: error has the value 4.
        QCOMPARE(int(VpnConnectionStatus::error), 4);
    }

    // ---- The status stream ----

    // What any producer of a stream can rely on, the platform's loop or a stand-in platform.
    void aStreamDeliversNothingOnceCancelledOrFailed()
    {
        VpnStatusStream cancelled;
        QSignalSpy cancelledStatuses(&cancelled, &VpnStatusStream::status);
        QSignalSpy cancelledFailures(&cancelled, &VpnStatusStream::failed);
        QSignalSpy cancelledEnds(&cancelled, &VpnStatusStream::finished);
        // The one status delivered before cancel arrives; everything delivered after it is
        // dropped.
        cancelled.deliver(VpnConnectionStatus::connected);
        cancelled.cancel();
        cancelled.deliver(VpnConnectionStatus::disconnected);
        cancelled.deliverFailure(std::make_exception_ptr(AppException("late")));
        // Across cancel and the two deliverFinished calls, finished arrives only once.
        cancelled.deliverFinished();
        cancelled.deliverFinished();
        QCOMPARE(cancelledStatuses.size(), 1);
        QCOMPARE(cancelledFailures.size(), 0);
        QCOMPARE(cancelledEnds.size(), 1);
        QVERIFY(!cancelled.isActive());
        // A failure delivered after cancel is not stored either.
        QVERIFY(!cancelled.failure());

        VpnStatusStream failing;
        QSignalSpy failingStatuses(&failing, &VpnStatusStream::status);
        QSignalSpy failingFailures(&failing, &VpnStatusStream::failed);
        failing.deliverFailure(std::make_exception_ptr(AppException("first")));
        // Only the first failure is kept and signalled; the second failure and the status after it
        // are dropped.
        failing.deliverFailure(std::make_exception_ptr(AppException("second")));
        failing.deliver(VpnConnectionStatus::connected);
        QCOMPARE(failingFailures.size(), 1);
        QCOMPARE(failingFailures.at(0).at(0).toString(), "first");
        QCOMPARE(failureText(failing.failure()), "first");
        QCOMPARE(failingStatuses.size(), 0);
        QVERIFY(!failing.isActive());
    }

    void theStreamDeliversTheFirstStatusThenOnlyChanges()
    {
        Host host;
        const auto platform = WindowsVpnPlatform::create(host.scheduledTaskSettings());
        const auto stream = platform->watchStatus();
        QSignalSpy statuses(stream.get(), &VpnStatusStream::status);
        // Nothing before the first query has ended.
        QCOMPARE(statuses.size(), 0);
        // watchStatus runs no query synchronously; the first sc.exe query starts later.
        QCOMPARE(host.runs->count("sc.exe"), 0);

        QVERIFY(statuses.wait(5000));
        QCOMPARE(statuses.size(), 1);
        QCOMPARE(statuses.at(0).at(0).value<VpnConnectionStatus>(), VpnConnectionStatus::disconnected);
        // Unchanged answers deliver nothing.
        QTRY_VERIFY(host.runs->count("sc.exe") >= 4);
        // After at least four queries, the unchanged disconnected answers still gave only one
        // status.
        QCOMPARE(statuses.size(), 1);

        run(platform->connect(nodeConfig()));
        // connect changes the next answer to connected, which gives a second status.
        QTRY_COMPARE(statuses.size(), 2);
        QCOMPARE(statuses.at(1).at(0).value<VpnConnectionStatus>(), VpnConnectionStatus::connected);

        // STOP_PENDING reads as connecting, which gives a third status.
        host.setup({"service-state", "WireGuardTunnel$vexo_vpn", "STOP_PENDING"});
        QTRY_COMPARE(statuses.size(), 3);
        QCOMPARE(statuses.at(2).at(0).value<VpnConnectionStatus>(), VpnConnectionStatus::connecting);

        run(platform->disconnect());
        QTRY_COMPARE(statuses.size(), 4);
        QCOMPARE(statuses.at(3).at(0).value<VpnConnectionStatus>(), VpnConnectionStatus::disconnected);

        // One query, then a pause of 2 seconds, over and over.
        const int queries = host.runs->count("sc.exe");
        // Only 2000 ms pauses belong to the status loop; pauses of other lengths, such as the 500
        // ms task polls during connect, are left out.
        int statusPauses = 0;
        for (const auto pause : host.pauses->asked)
            statusPauses += pause == 2000ms ? 1 : 0;
        // The loop may sit between a query and its pause at the moment of counting, so pauses can
        // lag queries by one: 9 queries with 8 or 9 pauses both pass.
        QVERIFY2(statusPauses == queries || statusPauses == queries - 1,
                 qPrintable(QString("%1 queries, %2 pauses").arg(queries).arg(statusPauses)));
        stream->cancel();
    }

    void aQueryThatCannotStartEndsTheStream()
    {
        Host host;
        const auto platform = WindowsVpnPlatform::create(host.scheduledTaskSettings());
        const QByteArray path = qgetenv("PATH");
        qputenv("PATH", host.path("empty").toUtf8());
        const auto stream = platform->watchStatus();
        QSignalSpy statuses(stream.get(), &VpnStatusStream::status);
        QSignalSpy failed(stream.get(), &VpnStatusStream::failed);
        QSignalSpy finished(stream.get(), &VpnStatusStream::finished);

        // The stream ends by itself once its first query fails to start; PATH is restored right
        // afterwards.
        QVERIFY(finished.wait(5000));
        qputenv("PATH", path);

        QCOMPARE(failed.size(), 1);
        // The failed signal carries "Could not start" followed by the full command line.
        QVERIFY2(failed.at(0).at(0).toString().startsWith("Could not start sc.exe query WireGuardTunnel$vexo_vpn: "),
                 qPrintable(failed.at(0).at(0).toString()));
        QVERIFY(stream->failure());
        QVERIFY(!stream->isActive());
        QCOMPARE(statuses.size(), 0);
        // One attempt, and 50 ms later still one: the loop does not try again after the failure.
        QCOMPARE(host.runs->count("sc.exe"), 1);
        QTest::qWait(50);
        QCOMPARE(host.runs->count("sc.exe"), 1);
    }

    void cancellingStopsTheLoop()
    {
        Host host;
        const auto platform = WindowsVpnPlatform::create(host.scheduledTaskSettings());
        const auto stream = platform->watchStatus();
        QSignalSpy statuses(stream.get(), &VpnStatusStream::status);
        QSignalSpy finished(stream.get(), &VpnStatusStream::finished);
        // One status first, so the loop is running when it is cancelled.
        QVERIFY(statuses.wait(5000));

        stream->cancel();
        // The second cancel adds nothing: finished arrives once.
        stream->cancel();
        QVERIFY(finished.wait(5000));
        const int queries = host.runs->count("sc.exe");
        // A connect would change the answer, yet no query follows and no status is delivered.
        run(platform->connect(nodeConfig()));
        QTest::qWait(100);

        QCOMPARE(host.runs->count("sc.exe"), queries);
        QCOMPARE(statuses.size(), 1);
        QCOMPARE(finished.size(), 1);
    }

    void cancellingFromInsideTheCallbackIsSafe_data()
    {
        QTest::addColumn<bool>("deleteIt");
        QTest::newRow("cancel") << false;
        QTest::newRow("delete the stream") << true;
    }

    void cancellingFromInsideTheCallbackIsSafe()
    {
        QFETCH(bool, deleteIt);
        Host host;
        auto platform = WindowsVpnPlatform::create(host.scheduledTaskSettings());
        // The weak pointer shows when the last owner of the platform lets it go.
        const std::weak_ptr<WindowsVpnPlatform> weakPlatform = platform;
        auto stream = platform->watchStatus();
        // Only the stream's loop keeps the platform now.
        platform.reset();
        int delivered = 0;
        // The stream is the receiver and the slot may destroy it: with deleteIt, the last
        // shared_ptr to the stream is dropped from inside its own signal.
        QObject::connect(stream.get(), &VpnStatusStream::status, stream.get(), [&](VpnConnectionStatus) {
            ++delivered;
            if (deleteIt)
                stream.reset();
            else
                stream->cancel();
        });
        QTRY_COMPARE(delivered, 1);
        // The loop notices at its next step, lets the platform go and makes no more queries.
        QTRY_VERIFY(weakPlatform.expired());
        // The query count once the platform has been let go; it must still be the same 50 ms
        // later.
        const int queries = host.runs->count("sc.exe");
        QTest::qWait(50);
        QCOMPARE(host.runs->count("sc.exe"), queries);
        // Whether cancelled or deleted in the first callback, the stream delivers no second
        // status.
        QCOMPARE(delivered, 1);
    }
};

// Runs the test slots under a QCoreApplication without a GUI, whose event loop QCoro's timers and
// the nested loops in run rely on.
QTEST_GUILESS_MAIN(VpnWindowsTest)
#include "vpn_windows_test.moc"
