// The runner of outside programs: real processes for how programs are started and read, and a
// scripted host for the scheduled-task wait, whose answers (a task that never stops, odd
// outputs) must be forced.

#include "features/vpn/platform/powershell_errors.h"
#include "scripted_runner.h"
#include "test_support.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <climits>

using namespace vexo;
using namespace vexo::test;
using namespace std::chrono_literals;

namespace {

// Every PowerShell call starts with these arguments. The tests compare recorded runs against this
// prefix plus one command string.
const QStringList powerShellPrefix = {"-NoProfile", "-ExecutionPolicy", "Bypass", "-Command"};

// initTestCase stops the run early if this variable does not name an executable.
QString probeProgram()
{
    return qEnvironmentVariable("VEXO_PROBE_PROGRAM");
}

// The arguments the probe program reports it was given.
QStringList reportedArguments(const QString &output)
{
    // Each "arg " line carries one argument in hex. An argument holding spaces, newlines or
    // non-Latin text therefore survives the split into lines and comes back whole.
    QStringList arguments;
    for (const QString &line : output.split('\n')) {
        if (line.startsWith("arg "))
            arguments << QString::fromUtf8(QByteArray::fromHex(line.mid(4).toLatin1()));
    }
    return arguments;
}

qint64 reportedPid(const QString &output)
{
    // Takes the text after the first space of the first output line. For a first line "pid 4242"
    // this gives 4242, and text that is not a number gives 0.
    return output.section('\n', 0, 0).section(' ', 1).toLongLong();
}

// Sets environment variables for the programs started while it lives.
class ScopedEnvironment {
public:
    // Records each variable's old value and whether it was set at all, before overwriting it.
    ScopedEnvironment(std::initializer_list<std::pair<const char *, QByteArray>> values)
    {
        for (const auto &[name, value] : values) {
            m_saved.append({name, qgetenv(name), qEnvironmentVariableIsSet(name)});
            qputenv(name, value);
        }
    }
    // A variable that was unset before is removed again, not left empty, so later tests see the
    // environment they started with.
    ~ScopedEnvironment()
    {
        for (const auto &saved : m_saved) {
            if (saved.wasSet)
                qputenv(saved.name, saved.value);
            else
                qunsetenv(saved.name);
        }
    }

private:
    struct Saved {
        const char *name;
        QByteArray value;
        bool wasSet;
    };
    QList<Saved> m_saved;
};

// Builds a platform whose runner and pause both come from the ScriptedRunner. Commands therefore
// reach the script's answer function and are recorded in runs, and pauses are recorded in pauses.
// The probe wraps that platform.
struct Scripted {
    std::shared_ptr<ScriptedRunner> script = std::make_shared<ScriptedRunner>();
    std::shared_ptr<WindowsVpnPlatform> platform;
    std::unique_ptr<WindowsVpnPlatformProbe> probe;

    explicit Scripted(WindowsVpnPlatform::Settings settings = {})
    {
        // The script's runner and pause are set after the caller's settings are copied, so they
        // replace whatever the caller put there.
        settings.runner = script->runner();
        settings.pause = script->pause();
        platform = WindowsVpnPlatform::create(settings);
        probe = std::make_unique<WindowsVpnPlatformProbe>(platform);
    }
};

// Only the fact that these two differ matters. A change from the value read before the start is
// what marks this run as begun.
const QString earlier = "130000000000000000"; // a last run time before the start
const QString later = "130000000010000000";   // this run's
const QString runTimeQuery = ".LastRunTime.ToFileTimeUtc()";

// Answers the task run; the last run time queries with the given outputs one by one, the last
// one repeated ("!" for a query that fails, as on a task without one); the state queries with
// the given outputs one by one, then Ready; and the last-result query.
std::function<CommandResult(const RecordedRun &)> taskHost(QStringList states, CommandResult lastResult,
                                                           QStringList runTimes = {earlier, later})
{
    // The lists sit behind shared_ptr so that every copy of the returned std::function consumes
    // the same queue. For example, with {earlier, later} the first query gets earlier and every
    // later query gets later.
    auto remaining = std::make_shared<QStringList>(std::move(states));
    auto times = std::make_shared<QStringList>(std::move(runTimes));
    return [remaining, times, lastResult](const RecordedRun &run) {
        if (run.executable == "schtasks.exe")
            return result(0, "SUCCESS: Attempted to run the scheduled task.\r\n");
        const QString command = powerShellCommand(run);
        if (command.endsWith(".State"))
            return result(0, remaining->isEmpty() ? QString("Ready\r\n") : remaining->takeFirst());
        if (command.endsWith(runTimeQuery)) {
            const QString time = times->size() > 1 ? times->takeFirst() : times->first();
            // "!" makes the query exit with 1 and PowerShell's null-value error, as for a task
            // that has never run.
            return time == "!" ? result(1, {}, "You cannot call a method on a null-valued expression.\r\n") : result(0, time + "\r\n");
        }
        if (command.endsWith(".LastTaskResult"))
            return lastResult;
        // Any other command exits with 99, so an unexpected call shows up as a failed result
        // instead of passing silently.
        return result(99, {}, "unexpected program");
    };
}

// For example, the suffix ".State" counts the state polls among the recorded runs.
int countCommands(const QList<RecordedRun> &runs, const QString &suffix)
{
    int count = 0;
    for (const auto &run : runs)
        count += powerShellCommand(run).endsWith(suffix) ? 1 : 0;
    return count;
}

} // namespace

class CommandRunnerTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        // Every real-process test starts the probe program, so a bad path fails here once instead
        // of in each test.
        QVERIFY2(QFileInfo(probeProgram()).isExecutable(), "VEXO_PROBE_PROGRAM must name the probe program");
    }

    // ---- Real processes ----

    void argumentsReachTheProgramUnchanged_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::newRow("none") << QStringList();
        QTest::newRow("plain") << QStringList({"query", "WireGuardTunnel$vexo_vpn"});
        QTest::newRow("spaces and empty") << QStringList({"/Run", "/TN", "VEXO VPN Install Tunnel", "", " "});
        QTest::newRow("quotes and backslashes") << QStringList({"say \"hi\"", "C:\\dir\\", "a\\\"b", "'x'"});
        // If any argument reached a shell, the first one would create /tmp/vexo-x, and the test
        // checks that this file does not exist.
        QTest::newRow("shell syntax stays text") << QStringList({"$(touch /tmp/vexo-x)", "; echo hi", "a|b", "*", "~", "%PATH%"});
        QTest::newRow("not Latin") << QStringList({QString::fromUtf8("隧道"), QString::fromUtf8("Zürich ✓")});
        // The whole PowerShell command, including its doubled quote, must arrive as a single
        // argument.
        QTest::newRow("PowerShell command") << (powerShellPrefix
                                                 + QStringList("(Get-ScheduledTask -TaskName 'O''Brien task').State"));
    }

    void argumentsReachTheProgramUnchanged()
    {
        QFETCH(QStringList, arguments);
        // create() with no settings runs real processes.
        WindowsVpnPlatformProbe probe(WindowsVpnPlatform::create());
        const CommandResult result = run(probe.defaultRun(probeProgram(), arguments));
        QCOMPARE(result.exitCode, 0);
        QCOMPARE(reportedArguments(result.standardOutput), arguments);
        QVERIFY(!QFile::exists("/tmp/vexo-x"));
    }

    void resultHoldsExitCodeOutputsAndProcessId()
    {
        // The probe reads these variables to pick its exit code and its outputs. The non-Latin
        // text checks that both outputs are decoded as UTF-8.
        const ScopedEnvironment environment({{"PROBE_EXIT_CODE", "3"},
                                             {"PROBE_STDOUT", "Dienst läuft\r\n"},
                                             {"PROBE_STDERR", "Zugriff verweigert ✗\n"}});
        WindowsVpnPlatformProbe probe(WindowsVpnPlatform::create());
        const CommandResult result = run(probe.defaultRun(probeProgram(), {"x"}));
        QCOMPARE(result.exitCode, 3);
        // Compared with endsWith because the probe's own report, starting with its pid line, comes
        // first in standard output.
        QVERIFY(result.standardOutput.endsWith(QString::fromUtf8("Dienst läuft\r\n")));
        QCOMPARE(result.standardError, QString::fromUtf8("Zugriff verweigert ✗\n"));
        QVERIFY(result.pid > 0);
        // The pid the runner reports must be the one the child saw for itself.
        QCOMPARE(result.pid, reportedPid(result.standardOutput));
    }

    void outputIsReadToItsEnd()
    {
        // Far more than a pipe holds at once.
        const ScopedEnvironment environment({{"PROBE_OUTPUT_BYTES", "3000000"}});
        WindowsVpnPlatformProbe probe(WindowsVpnPlatform::create());
        const CommandResult result = run(probe.defaultRun(probeProgram(), {}));
        QCOMPARE(result.exitCode, 0);
        // All 3,000,000 bytes must arrive, so the runner must keep draining the pipe while the
        // child writes.
        QCOMPARE(result.standardOutput.count('x'), 3000000);
    }

    void standardInputIsEmpty()
    {
        // The probe reads its input and reports the byte count. "stdin 0" means the child got
        // empty input rather than an input left open.
        const ScopedEnvironment environment({{"PROBE_READ_STDIN", "1"}});
        WindowsVpnPlatformProbe probe(WindowsVpnPlatform::create());
        const CommandResult result = run(probe.defaultRun(probeProgram(), {}), 10s);
        QVERIFY2(result.standardOutput.contains("stdin 0\n"), qPrintable(result.standardOutput));
    }

    void aCrashIsNeverSuccess()
    {
        const ScopedEnvironment environment({{"PROBE_CRASH", "1"}});
        WindowsVpnPlatformProbe probe(WindowsVpnPlatform::create());
        const CommandResult result = run(probe.defaultRun(probeProgram(), {}));
        // A child that crashes must never look like success, whatever code the platform reports
        // for the crash.
        QVERIFY(result.exitCode != 0);
    }

    void aProgramWithoutDirectoryIsFoundOnTheSearchPath()
    {
        QTemporaryDir bin;
        QVERIFY(QFile::copy(probeProgram(), bin.filePath("fake-tool.exe")));
        QVERIFY(QFile::setPermissions(bin.filePath("fake-tool.exe"), QFile::ReadOwner | QFile::ExeOwner));
        // The probe is copied under a new name into a fresh directory, and that directory goes
        // first on PATH. A bare program name can then only be found by searching PATH.
        const ScopedEnvironment environment({{"PATH", bin.path().toUtf8() + ':' + qgetenv("PATH")}});
        WindowsVpnPlatformProbe probe(WindowsVpnPlatform::create());
        const CommandResult result = run(probe.defaultRun("fake-tool.exe", {"/Run"}));
        QCOMPARE(result.exitCode, 0);
        QCOMPARE(reportedArguments(result.standardOutput), QStringList("/Run"));
    }

    void aProgramThatCannotStartRaisesWithItsCommandLine()
    {
        WindowsVpnPlatformProbe probe(WindowsVpnPlatform::create());
        // failureOf yields the exception the task ended with.
        const auto failure = failureOf(probe.defaultRun("vexo-no-such-program.exe", {"/TN", "VEXO VPN Install Tunnel"}));
        QVERIFY(failure);
        try {
            std::rethrow_exception(failure);
        } catch (const ProcessStartFailure &e) {
            // Only the argument containing spaces is quoted in the command line; the others appear
            // bare.
            QCOMPARE(e.commandLine(), QString("vexo-no-such-program.exe /TN \"VEXO VPN Install Tunnel\""));
            QVERIFY(!e.systemError().isEmpty());
            QCOMPARE(failureText(failure), "Could not start " + e.commandLine() + ": " + e.systemError());
            // Failing to start is reported as an ordinary failure, not as a defect.
            QVERIFY(!isDefect(failure));
        }
    }

    void aProgramThatNeverEndsIsEndedAtItsDeadline()
    {
        // The 300 ms deadline must end sleep 30 long before its 30 s. The 10 s bound on elapsed
        // time proves the child was stopped and not waited out.
        const QString sleep = QStandardPaths::findExecutable(QStringLiteral("sleep"));
        QVERIFY(!sleep.isEmpty());
        QElapsedTimer clock;
        clock.start();
        const auto failure = failureOf(runProcess(sleep, {QStringLiteral("30")}, std::chrono::milliseconds(300)));
        QVERIFY(failure);
        QVERIFY(clock.elapsed() < 10000);
        // The deadline is shown in seconds, so 300 ms reads as "0.3 s".
        QCOMPARE(failureText(failure), sleep + QStringLiteral(" 30 did not finish within 0.3 s"));
        QVERIFY(!isDefect(failure));
    }

    // A native code is an int, but the exit code must be its unsigned 32-bit value. For example,
    // -1 becomes 4294967295 and INT_MIN becomes 2147483648.
    void windowsExitCodesAreUnsigned_data()
    {
        QTest::addColumn<int>("native");
        QTest::addColumn<qint64>("exitCode");
        QTest::newRow("success") << 0 << qint64(0);
        QTest::newRow("small") << 1 << qint64(1);
        QTest::newRow("file not found HRESULT") << int(0x80070002u) << qint64(0x80070002LL);
        QTest::newRow("all bits") << -1 << qint64(0xFFFFFFFFLL);
        QTest::newRow("highest signed") << INT_MAX << qint64(INT_MAX);
        QTest::newRow("lowest signed") << INT_MIN << qint64(0x80000000LL);
    }

    void windowsExitCodesAreUnsigned()
    {
        QFETCH(int, native);
        QFETCH(qint64, exitCode);
        QCOMPARE(exitCodeFromNative(native), exitCode);
    }

    // ---- PowerShell ----

    void escapesForPowerShell_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("escaped");
        // Each single quote is doubled so the text can sit inside '...' in PowerShell. Double
        // quotes have no special meaning there and are left alone.
        QTest::newRow("empty") << "" << "";
        QTest::newRow("plain") << "VEXO VPN Install Tunnel" << "VEXO VPN Install Tunnel";
        QTest::newRow("one quote") << "O'Brien" << "O''Brien";
        QTest::newRow("quotes only") << "''" << "''''";
        QTest::newRow("double quotes untouched") << "say \"hi\"" << "say \"hi\"";
        // PowerShell takes U+2018 to U+201B for single quotes too.
        QTest::newRow("typographic quotes") << QString::fromUtf8("O’Brien ‘a’ ‚b‛")
                                            << QString::fromUtf8("O’’Brien ‘‘a’’ ‚‚b‛‛");
        QTest::newRow("typographic double quotes untouched") << QString::fromUtf8("“hi”") << QString::fromUtf8("“hi”");
    }

    void escapesForPowerShell()
    {
        QFETCH(QString, text);
        QFETCH(QString, escaped);
        QCOMPARE(WindowsVpnPlatformProbe::escapePowerShell(text), escaped);
    }

    void runsWireGuardElevatedThroughPowerShell_data()
    {
        QTest::addColumn<QString>("wireGuard");
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("command");
        // The expected command elevates wireguard.exe with -Verb RunAs and waits for it. It exits
        // with 1 when Start-Process gives no process object, and otherwise with the process's exit
        // code. The path and every argument are single-quoted.
        QTest::newRow("uninstall")
            << "C:\\Apps\\wireguard.exe" << QStringList({"/uninstalltunnelservice", "vexo_vpn"})
            << "$process = Start-Process -FilePath 'C:\\Apps\\wireguard.exe' -ArgumentList @('/uninstalltunnelservice', 'vexo_vpn') -Verb RunAs -Wait -PassThru; if (-not $process) { exit 1 }; exit $process.ExitCode";
        QTest::newRow("no arguments")
            << "C:\\Apps\\wireguard.exe" << QStringList()
            << "$process = Start-Process -FilePath 'C:\\Apps\\wireguard.exe' -ArgumentList @() -Verb RunAs -Wait -PassThru; if (-not $process) { exit 1 }; exit $process.ExitCode";
        // A quote in the path and a quote in an argument are both doubled.
        QTest::newRow("single quotes")
            << "C:\\O'Neil Apps\\wireguard.exe"
            << QStringList({"/installtunnelservice", "C:\\Users\\O'Neil\\AppData\\Local\\Temp\\vexo_vpn\\vexo_vpn.conf"})
            << "$process = Start-Process -FilePath 'C:\\O''Neil Apps\\wireguard.exe' -ArgumentList @('/installtunnelservice', 'C:\\Users\\O''Neil\\AppData\\Local\\Temp\\vexo_vpn\\vexo_vpn.conf') -Verb RunAs -Wait -PassThru; if (-not $process) { exit 1 }; exit $process.ExitCode";
        // Start-Process hands the list on joined by spaces, so each element keeps its own
        // command-line quoting.
        QTest::newRow("spaces")
            << "C:\\Apps\\wireguard.exe"
            << QStringList({"/installtunnelservice", "C:\\Users\\Jane O'Neil\\AppData\\Local\\Temp\\vexo_vpn\\vexo_vpn.conf"})
            << "$process = Start-Process -FilePath 'C:\\Apps\\wireguard.exe' -ArgumentList @('/installtunnelservice', '\"C:\\Users\\Jane O''Neil\\AppData\\Local\\Temp\\vexo_vpn\\vexo_vpn.conf\"') -Verb RunAs -Wait -PassThru; if (-not $process) { exit 1 }; exit $process.ExitCode";
    }

    void runsWireGuardElevatedThroughPowerShell()
    {
        QFETCH(QString, wireGuard);
        QFETCH(QStringList, arguments);
        QFETCH(QString, command);
        WindowsVpnPlatform::Settings settings;
        settings.wireGuardExecutable = wireGuard;
        Scripted host(settings);
        // 1223 with a cancel message is what the script answers when elevation is refused.
        // runWireGuard must hand that result back unchanged.
        host.script->answer = [](const RecordedRun &) { return result(1223, "", "The operation was canceled by the user."); };

        const CommandResult answer = run(host.probe->runWireGuard(arguments));

        // The whole elevated call is one run of powershell.exe.
        QCOMPARE(host.script->runs.size(), 1);
        QCOMPARE(host.script->runs[0].executable, "powershell.exe");
        QCOMPARE(host.script->runs[0].arguments, powerShellPrefix + QStringList(command));
        QCOMPARE(answer.exitCode, 1223);
        QCOMPARE(answer.standardError, "The operation was canceled by the user.");
    }

    void clixmlLeavesOnlyTheErrorText_data()
    {
        QTest::addColumn<QString>("standardError");
        QTest::addColumn<QString>("text");
        // The marker line and opening element of a CLIXML block that PowerShell writes to standard
        // error.
        const QString head = "#< CLIXML\r\n<Objs Version=\"1.1.0.1\" xmlns=\"http://schemas.microsoft.com/powershell/2004/04\">";
        // A progress record that carries no error text, so it must vanish from the output.
        const QString progress =
            "<Obj S=\"progress\" RefId=\"0\"><TN RefId=\"0\"><T>System.Management.Automation.PSCustomObject</T><T>System.Object</T>"
            "</TN><MS><I64 N=\"SourceId\">1</I64><PR N=\"Record\"><AV>Preparing modules for first use.</AV><AI>0</AI><Nil />"
            "<PI>-1</PI><PC>-1</PC><T>Completed</T><SR>-1</SR><SD> </SD></PR></MS></Obj>";
        // Text outside a block is kept. Inside a block only Error-stream S elements are kept, with
        // XML entities decoded and _x000D__x000A_ turned back into CR LF; verbose elements are
        // dropped.
        QTest::newRow("plain text stays") << "Access is denied.\r\n" << "Access is denied.\r\n";
        QTest::newRow("empty") << "" << "";
        QTest::newRow("progress only") << head + progress + "</Objs>" << "";
        QTest::newRow("progress, then plain errors") << head + progress + "</Objs>Start-Process : canceled\r\n"
                                                     << "Start-Process : canceled\r\n";
        QTest::newRow("errors inside")
            << head + progress + "<S S=\"Error\">Get-ScheduledTask : No task 'A&amp;B' &lt;x&gt;_x000D__x000A_</S>"
                                 "<S S=\"Error\">At line:1 char:2_x000D__x000A_</S><S S=\"verbose\">chatter</S></Objs>"
            << "Get-ScheduledTask : No task 'A&B' <x>\r\nAt line:1 char:2\r\n";
        // Every block is handled, and the text around the blocks keeps its order.
        QTest::newRow("text before, two blocks") << "before\r\n" + head + progress + "</Objs>" + head + "<S S=\"Error\">after_x000A_</S></Objs>"
                                                  << "before\r\nafter\n";
        QTest::newRow("not Latin") << head + QString::fromUtf8("<S S=\"Error\">找不到任务 ✗</S></Objs>") << QString::fromUtf8("找不到任务 ✗");
        // A block with no closing </Objs> is not stripped at all.
        QTest::newRow("cut short stays as it is") << head + progress << head + progress;
    }

    void clixmlLeavesOnlyTheErrorText()
    {
        QFETCH(QString, standardError);
        QFETCH(QString, text);
        QCOMPARE(withoutClixml(standardError), text);
    }

    // ---- Scheduled tasks ----

    void taskThatFailsToStartIsGivenBackUnchanged()
    {
        Scripted host;
        host.script->answer = [](const RecordedRun &) {
            // Every command fails the same way, including the run-time query made before the
            // start. Only the schtasks result, with pid 77, is returned.
            return result(1, "", "ERROR: The system cannot find the file specified.\r\n", 77);
        };
        const CommandResult answer = run(host.probe->runScheduledTaskAndWait("VEXO VPN Install Tunnel"));
        // The last run time is read first; that it cannot be read is no failure of its own.
        QCOMPARE(host.script->runs.size(), 2);
        QCOMPARE(host.script->runs[0].arguments,
                 powerShellPrefix + QStringList("(Get-ScheduledTaskInfo -TaskName 'VEXO VPN Install Tunnel').LastRunTime.ToFileTimeUtc()"));
        // schtasks gets the task name as one bare argument; no PowerShell quoting is applied to
        // it.
        QCOMPARE(host.script->runs[1].executable, "schtasks.exe");
        QCOMPARE(host.script->runs[1].arguments, QStringList({"/Run", "/TN", "VEXO VPN Install Tunnel"}));
        QCOMPARE(answer.pid, 77);
        QCOMPARE(answer.exitCode, 1);
        QCOMPARE(answer.standardError, "ERROR: The system cannot find the file specified.\r\n");
    }

    void waitsWhileTheTaskRuns_data()
    {
        QTest::addColumn<QStringList>("states");
        QTest::addColumn<QStringList>("runTimes"); // before the start, then at each poll until it changes
        QTest::addColumn<int>("statePolls");
        const QStringList begun = {earlier, later};
        // When the run time has already changed at the first poll, a Ready state ends the wait at
        // once.
        QTest::newRow("already finished") << QStringList({"Ready\r\n"}) << begun << 1;
        QTest::newRow("running three times") << QStringList({"Running\r\n", "RUNNING", "  running \t\r\n", "Ready"}) << begun << 4;
        QTest::newRow("queued once this run began") << QStringList({"Queued\r\n"}) << begun << 1;
        QTest::newRow("disabled") << QStringList({"Disabled"}) << begun << 1;
        QTest::newRow("nothing at all") << QStringList({""}) << begun << 1;
        // States are compared after trimming and ignoring case, so "RUNNING" and "  running
        // \t\r\n" keep the wait going. "Running Late" is a different word and ends it.
        QTest::newRow("running as part of a word") << QStringList({"Running Late"}) << begun << 1;
        // Not yet begun: the earlier run's state and result are not this run's.
        QTest::newRow("queued, then runs") << QStringList({"Queued", "Queued", "Running", "Ready"})
                                           << QStringList({earlier, earlier, earlier, later}) << 4;
        // Ready with an unchanged run time does not end the wait. Polls 1 and 2 still read
        // earlier; at poll 3 the time reads later, so Ready counts. That gives 3 state polls and 4
        // run-time queries.
        QTest::newRow("held back, then runs") << QStringList({"Ready", "Ready", "Ready"})
                                              << QStringList({earlier, earlier, earlier, later}) << 3;
        // Ready after poll 3 belongs to the earlier instance, because the run time is still
        // earlier. Only the final Ready, after the time changes at poll 5, ends the wait.
        QTest::newRow("an earlier instance ends, then this one runs")
            << QStringList({"Running", "Running", "Ready", "Running", "Ready"})
            << QStringList({earlier, earlier, earlier, earlier, later}) << 5;
        // Failing to read a run time before the start is not fatal, and a run time read after that
        // counts as this run having begun.
        QTest::newRow("no last run time before the start") << QStringList({"Ready"}) << QStringList({"!", later}) << 1;
    }

    void waitsWhileTheTaskRuns()
    {
        QFETCH(QStringList, states);
        QFETCH(QStringList, runTimes);
        QFETCH(int, statePolls);
        Scripted host;
        // The answer's exit code and pid 555 come from the last-result query, not from schtasks.
        host.script->answer = taskHost(states, result(0, "0\r\n", "", 555), runTimes);

        const CommandResult answer = run(host.probe->runScheduledTaskAndWait("VEXO VPN Install Tunnel"));

        QCOMPARE(answer.exitCode, 0);
        QCOMPARE(answer.pid, 555);
        // Counts the state polls the row expects, with the last-result query made exactly once.
        QCOMPARE(countCommands(host.script->runs, ".State"), statePolls);
        QCOMPARE(countCommands(host.script->runs, ".LastTaskResult"), 1);
        // The last run time before the start and at each poll until it has changed.
        QCOMPARE(countCommands(host.script->runs, runTimeQuery), int(runTimes.size()));
        // The run time is read before schtasks starts the task, so a run that ends very quickly
        // still shows as a change.
        QCOMPARE(host.script->runs[0].arguments,
                 powerShellPrefix + QStringList("(Get-ScheduledTaskInfo -TaskName 'VEXO VPN Install Tunnel')" + runTimeQuery));
        QCOMPARE(host.script->runs[1].executable, "schtasks.exe");
        // One pause after every poll that does not end the wait, none before the first poll.
        QCOMPARE(host.script->pauses, QList<std::chrono::milliseconds>(statePolls - 1, 500ms));
    }

    // A start that never turns into a run ends the wait with its own message, not with the
    // earlier run's result.
    void aRunThatNeverBeginsIsNoResult_data()
    {
        QTest::addColumn<QString>("state");
        QTest::addColumn<QString>("runTime");
        QTest::newRow("held back by a condition") << "Ready" << earlier;
        QTest::newRow("queued") << "Queued" << earlier;
        QTest::newRow("an earlier instance runs on") << "Running" << earlier;
        QTest::newRow("no last run time at all") << "Ready" << "!";
    }

    void aRunThatNeverBeginsIsNoResult()
    {
        QFETCH(QString, state);
        QFETCH(QString, runTime);
        Scripted host;
        // A single run time repeats forever, so the run never begins. That gives 60 state polls
        // and 61 run-time queries: one before the start and one per poll. There are 60 pauses,
        // because a wait that gives up also pauses after its last poll, unlike one ended by a
        // finished state.
        host.script->answer = taskHost(QStringList(60, state), result(0, "0"), {runTime});

        const CommandResult answer = run(host.probe->runScheduledTaskAndWait("VEXO VPN Install Tunnel"));

        QCOMPARE(answer.pid, 0);
        QCOMPARE(answer.exitCode, 1);
        QCOMPARE(answer.standardOutput, QString());
        // The result carries its own message, exit 1 and pid 0, never the earlier run's result.
        QCOMPARE(answer.standardError, "Scheduled task did not start: VEXO VPN Install Tunnel");
        QCOMPARE(countCommands(host.script->runs, ".State"), 60);
        QCOMPARE(countCommands(host.script->runs, runTimeQuery), 61);
        QCOMPARE(countCommands(host.script->runs, ".LastTaskResult"), 0);
        QCOMPARE(host.script->pauses, QList<std::chrono::milliseconds>(60, 500ms));
    }

    void quotesTheTaskNameInTheQueries()
    {
        // The order is: run time, schtasks, run time, state, state, last result. The run time is
        // not read again after it changes at the first poll.
        Scripted host;
        host.script->answer = taskHost({"Running", "Ready"}, result(0, "0"));
        run(host.probe->runScheduledTaskAndWait(QString::fromUtf8("O'Brien’s task")));
        // Both the ASCII apostrophe and the typographic ’ are doubled inside the quoted name.
        const QString quoted = QString::fromUtf8("'O''Brien’’s task'");
        QCOMPARE(host.script->runs[0].arguments,
                 powerShellPrefix + QStringList("(Get-ScheduledTaskInfo -TaskName " + quoted + ").LastRunTime.ToFileTimeUtc()"));
        QCOMPARE(host.script->runs[1].arguments, QStringList({"/Run", "/TN", QString::fromUtf8("O'Brien’s task")}));
        QCOMPARE(host.script->runs[2].arguments, host.script->runs[0].arguments);
        QCOMPARE(host.script->runs[3].arguments, powerShellPrefix + QStringList("(Get-ScheduledTask -TaskName " + quoted + ").State"));
        QCOMPARE(host.script->runs[4].arguments, host.script->runs[3].arguments);
        QCOMPARE(host.script->runs[5].arguments,
                 powerShellPrefix + QStringList("(Get-ScheduledTaskInfo -TaskName " + quoted + ").LastTaskResult"));
    }

    // Output that parses as one whole decimal number within qint64, after trimming and with an
    // optional sign, becomes the exit code. Anything else keeps the run's own code. So "0x41303",
    // "1 2" and "9223372036854775808" all leave 7.
    void lastTaskResultIsTheExitCode_data()
    {
        QTest::addColumn<QString>("output");
        QTest::addColumn<qint64>("runExitCode");
        QTest::addColumn<qint64>("exitCode");
        QTest::newRow("zero") << "0\r\n" << qint64(0) << qint64(0);
        QTest::newRow("a failure code") << "  267014 \r\n" << qint64(0) << qint64(267014);
        QTest::newRow("beyond 31 bits stays positive") << "2147942402" << qint64(0) << qint64(2147942402LL);
        QTest::newRow("largest task result") << "4294967295" << qint64(0) << qint64(4294967295LL);
        QTest::newRow("negative") << "-2147024894" << qint64(0) << qint64(-2147024894LL);
        QTest::newRow("plus sign") << "+5" << qint64(0) << qint64(5);
        QTest::newRow("a number beats the run's own code") << "0" << qint64(1) << qint64(0);
        QTest::newRow("nothing printed, run succeeded") << "" << qint64(0) << qint64(0);
        QTest::newRow("nothing printed, run failed") << "" << qint64(1) << qint64(1);
        // Words do not parse, so the run's own code 0 is kept.
        QTest::newRow("words") << "The task has not yet run." << qint64(0) << qint64(0);
        QTest::newRow("hexadecimal is no whole number") << "0x41303" << qint64(7) << qint64(7);
        QTest::newRow("two numbers") << "1 2" << qint64(7) << qint64(7);
        QTest::newRow("fraction") << "1.5" << qint64(7) << qint64(7);
        QTest::newRow("sign alone") << "-" << qint64(7) << qint64(7);
        QTest::newRow("too large for 64 bits") << "99999999999999999999" << qint64(7) << qint64(7);
        QTest::newRow("lowest 64-bit") << "-9223372036854775808" << qint64(7) << std::numeric_limits<qint64>::min();
        QTest::newRow("highest 64-bit") << "9223372036854775807" << qint64(7) << std::numeric_limits<qint64>::max();
        QTest::newRow("one past highest") << "9223372036854775808" << qint64(7) << qint64(7);
    }

    void lastTaskResultIsTheExitCode()
    {
        QFETCH(QString, output);
        QFETCH(qint64, runExitCode);
        QFETCH(qint64, exitCode);
        Scripted host;
        // Pid, output and error text come unchanged from the last-result query; only the exit code
        // can be replaced.
        host.script->answer = taskHost({}, result(runExitCode, output, "warning text", 31337));

        const CommandResult answer = run(host.probe->runScheduledTaskAndWait("VEXO VPN Uninstall Tunnel"));

        QCOMPARE(answer.exitCode, exitCode);
        QCOMPARE(answer.pid, 31337);
        QCOMPARE(answer.standardOutput, output);
        QCOMPARE(answer.standardError, "warning text");
    }

    void aFailedStateQueryIsGivenBackUnchanged()
    {
        Scripted host;
        // The state query fails while every other PowerShell query answers "0". The wait stops at
        // the first state poll and returns that failure as it is: run time, schtasks, run time,
        // state.
        host.script->answer = [](const RecordedRun &run) {
            if (run.executable == "schtasks.exe")
                return result(0);
            if (powerShellCommand(run).endsWith(".State") )
                return result(1, "", "Get-ScheduledTask : No MSFT_ScheduledTask objects found", 12);
            return result(0, "0");
        };
        const CommandResult answer = run(host.probe->runScheduledTaskAndWait("VEXO VPN Install Tunnel"));
        QCOMPARE(answer.exitCode, 1);
        QCOMPARE(answer.pid, 12);
        QCOMPARE(answer.standardError, "Get-ScheduledTask : No MSFT_ScheduledTask objects found");
        QCOMPARE(host.script->runs.size(), 4);
    }

    void givesUpAfterSixtyRunningPolls()
    {
        Scripted host;
        // With the default run times the run begins at the first poll. It then reads Running on
        // all 60 polls.
        host.script->answer = taskHost(QStringList(1000, " Running\r\n"), result(0, "0"));
        QElapsedTimer clock;
        clock.start();

        const CommandResult answer = run(host.probe->runScheduledTaskAndWait("VEXO VPN Install Tunnel"));

        qInfo("60 polls took %lld ms", clock.elapsed());
        // Sixty 500 ms pauses would take 30 s if they were slept, so this bound shows the pauses
        // go to the script.
        QVERIFY(clock.elapsed() < 2000);
        QCOMPARE(answer.pid, 0);
        QCOMPARE(answer.exitCode, 1);
        QCOMPARE(answer.standardOutput, QString());
        QCOMPARE(answer.standardError, "Scheduled task did not finish in time: VEXO VPN Install Tunnel");
        QCOMPARE(countCommands(host.script->runs, ".State"), 60);
        // Once the run has begun, its last run time is not asked for again.
        QCOMPARE(countCommands(host.script->runs, runTimeQuery), 2);
        QCOMPARE(countCommands(host.script->runs, ".LastTaskResult"), 0);
        QCOMPARE(host.script->pauses, QList<std::chrono::milliseconds>(60, 500ms));
    }

    void finishingOnTheLastPollStillCounts()
    {
        Scripted host;
        // Ready on poll 60 must still give the task's result, not the timeout.
        host.script->answer = taskHost(QStringList(59, "Running") << "Ready", result(0, "0"));
        const CommandResult answer = run(host.probe->runScheduledTaskAndWait("VEXO VPN Install Tunnel"));
        QCOMPARE(answer.exitCode, 0);
        QCOMPARE(countCommands(host.script->runs, ".State"), 60);
    }

    void aStartFailureStopsTheWait()
    {
        Scripted host;
        auto polls = std::make_shared<int>(0);
        auto answer = taskHost(QStringList(60, "Running"), result(0, "0"));
        host.script->answer = [polls, answer](const RecordedRun &run) {
            // The third state poll makes the scripted runner throw. The wait must end with that
            // failure rather than keep polling or turn it into a result.
            if (powerShellCommand(run).endsWith(".State") && ++*polls == 3)
                throw ProcessStartFailure("powershell.exe ...", "No such file or directory");
            return answer(run);
        };
        const auto failure = failureOf(host.probe->runScheduledTaskAndWait("VEXO VPN Install Tunnel"));
        QVERIFY(failure);
        QCOMPARE(failureText(failure), "Could not start powershell.exe ...: No such file or directory");
        // Last run time, start, last run time and state, two more states, the third fails.
        QCOMPARE(host.script->runs.size(), 6);
        // There are pauses only after polls 1 and 2; the failing poll ends the wait before a
        // third.
        QCOMPARE(host.script->pauses.size(), 2);
    }

    void twoWaitsCountTheirOwnPolls()
    {
        Scripted host;
        // Each task reads running twice, then ready.
        auto seen = std::make_shared<QHash<QString, int>>();
        // Answers are keyed on the full command text, so each task's state and run-time queries
        // count separately. Install reports 0 and Uninstall reports 5.
        host.script->answer = [seen](const RecordedRun &run) {
            if (run.executable == "schtasks.exe")
                return result(0);
            const QString command = powerShellCommand(run);
            if (command.endsWith(".State"))
                return result(0, ++(*seen)[command] <= 2 ? "Running" : "Ready");
            if (command.endsWith(runTimeQuery))
                return result(0, ++(*seen)[command] == 1 ? earlier : later);
            return result(0, command.contains("Install") ? "0" : "5");
        };
        // Both waits exist before either is run, and each must still count its own 3 polls.
        auto install = host.probe->runScheduledTaskAndWait("VEXO VPN Install Tunnel");
        auto uninstall = host.probe->runScheduledTaskAndWait("VEXO VPN Uninstall Tunnel");
        QCOMPARE(run(std::move(install)).exitCode, 0);
        QCOMPARE(run(std::move(uninstall)).exitCode, 5);
        QCOMPARE(countCommands(host.script->runs, ".State"), 6);
    }

    // ---- The helper ----

    void findsTheHelperBesideTheClientAnewEachTime()
    {
        QTemporaryDir directory;
        WindowsVpnPlatform::Settings settings;
        settings.applicationDirectory = directory.path();
        Scripted host(settings);
        host.script->answer = [](const RecordedRun &) { return result(0); };
        // The helper is looked for as vexo-windows-helper.exe in the application directory.
        const QString helper = directory.filePath("vexo-windows-helper.exe");

        QCOMPARE(host.probe->bundledHelperExecutable(), helper);
        QCOMPARE(host.probe->effectiveHelperExecutable(), helper);
        // hasHelper looks again on each call: false before the file exists, true once it is
        // created, and false after it is removed.
        QCOMPARE(run(host.probe->hasHelper()), false);
        QFile file(helper);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        QCOMPARE(run(host.probe->hasHelper()), true);
        QVERIFY(file.remove());
        QCOMPARE(run(host.probe->hasHelper()), false);

        // The helper is started directly with its arguments, not through PowerShell.
        run(host.probe->runHelper({"uninstall", "vexo_vpn"}));
        QCOMPARE(host.script->runs.size(), 1);
        QCOMPARE(host.script->runs[0].executable, helper);
        QCOMPARE(host.script->runs[0].arguments, QStringList({"uninstall", "vexo_vpn"}));
    }

    void theDefaultsSitBesideTheClient()
    {
        // The default WireGuard path is wireguard.exe in the client's own directory, with native
        // separators.
        QCOMPARE(WindowsVpnPlatformProbe::defaultWireGuardExecutable(),
                 QDir::toNativeSeparators(QCoreApplication::applicationDirPath() + "/wireguard.exe"));
        const WindowsVpnPlatform::Settings settings;
        QCOMPARE(settings.wireGuardExecutable, WindowsVpnPlatformProbe::defaultWireGuardExecutable());
        QCOMPARE(settings.useScheduledTask, true);
        QCOMPARE(settings.installTaskName, "VEXO VPN Install Tunnel");
        QCOMPARE(settings.uninstallTaskName, "VEXO VPN Uninstall Tunnel");
        // Configuration for a direct install goes to a vexo_vpn folder in the temporary directory.
        QCOMPARE(settings.configDirectory, QDir::toNativeSeparators(QDir::tempPath() + "/vexo_vpn"));
        // Only the end of the scheduled-task config path is fixed here; the directory before "VEXO
        // VPN" is left open.
        QVERIFY(settings.scheduledTaskConfigPath.endsWith(QDir::toNativeSeparators("/VEXO VPN/vexo_vpn.conf")));
        QCOMPARE(settings.scheduledTaskConfigPath, WindowsVpnPlatformProbe::defaultScheduledTaskConfigPath());
    }
};

// Runs the slots without a GUI application; the moc include is needed for the Q_OBJECT class
// defined in this file.
QTEST_GUILESS_MAIN(CommandRunnerTest)
#include "command_runner_test.moc"
