// The host programs as the client meets them: real processes over one state folder.
#include "host_fixture.h"

#include <QtTest>
#include <QUrl>

#include <csignal>

namespace {

// Compared exactly, with its CR LF line ends and trailing blank lines, as printed for a missing
// service.
const QString kMissingService = QStringLiteral("[SC] EnumQueryServicesStatus:OpenService FAILED 1060:\r\n\r\n"
                                               "The specified service does not exist as an installed service.\r\n\r\n");
// %1 is the program and %2 the quoted -ArgumentList elements. When Start-Process returns no
// process, exit $process.ExitCode becomes exit $null and the shell exits with 0, as the rows below
// expect.
const QString kStartProcess = QStringLiteral(
    "$process = Start-Process -FilePath '%1' -ArgumentList @(%2) -Verb RunAs -Wait -PassThru; exit $process.ExitCode");
// The same command with a null check, so a start that returns no process exits with 1 instead of
// 0.
const QString kCheckedStartProcess = QStringLiteral("$process = Start-Process -FilePath '%1' -ArgumentList @(%2) -Verb RunAs "
                                                    "-Wait -PassThru; if (-not $process) { exit 1 }; exit $process.ExitCode");
// The last run time printed, as a FILETIME number, for a task that has never run. Any real run
// must print a larger number.
const QString kNeverRun = QStringLiteral("125883936000000000");
// The upper bound, in milliseconds, for the polling waits on a task's state.
constexpr int kTaskWaitMs = 10000;

} // namespace

// Each private slot is one test function; a _data slot supplies the rows for the function of the
// same name, and init runs before every row.
class HostProgramsTest : public QObject {
    Q_OBJECT

private slots:
    void init();

    void commandLines_data();
    void commandLines();

    void configurationIsChecked_data();
    void configurationIsChecked();

    void taskRunsInTheBackground();
    void startsWhileATaskRuns_data();
    void startsWhileATaskRuns();
    void heldAndQueuedStarts_data();
    void heldAndQueuedStarts();
    void aRunEndsAtItsTimeLimit();
    void tasksComeFromTheInstallersDefinitions();
    void unsuitableDefinitionsAreRefused_data();
    void unsuitableDefinitionsAreRefused();
    void failingTask_data();
    void failingTask();
    void killedTaskReadsTerminated();

private:
    void given(const QString &situation);
    void runTaskToEnd(const QString &task);

    // Rebuilt in init, so every test function and data row gets a fresh temporary folder, state
    // and configuration.
    std::unique_ptr<HostFixture> m_host;
};

void HostProgramsTest::init()
{
    // Every test starts with both tasks installed from the installer's definitions and pointing at
    // configPath. install-tasks must print nothing to standard error.
    m_host = std::make_unique<HostFixture>();
    QVERIFY(m_host->isValid());
    const auto setup = m_host->setup({QStringLiteral("install-tasks"), QStringLiteral("--config"), m_host->configPath()});
    QCOMPARE(setup.err, QString());
    QCOMPARE(setup.exitCode, 0);
    // The configuration is written after the tasks are installed, so a valid file is in place when
    // a test begins.
    m_host->writeConfig(HostFixture::sampleConfig());
}

void HostProgramsTest::given(const QString &situation)
{
    // Builds the state that a data row names. "installed" runs the install command directly, not
    // through a task, and "stopped" additionally marks the service stopped.
    if (situation == QLatin1String("installed") || situation == QLatin1String("stopped")) {
        QCOMPARE(m_host->run(QStringLiteral("wireguard.exe"), {QStringLiteral("/installtunnelservice"), m_host->configPath()}).exitCode, 0);
        if (situation == QLatin1String("stopped"))
            QCOMPARE(m_host->setup({QStringLiteral("service-state"), kService, QStringLiteral("STOPPED")}).exitCode, 0);
    } else if (situation == QLatin1String("quoted task")) {
        // The apostrophe in this task name is what the PowerShell quoting rows need.
        QCOMPARE(m_host->setup({QStringLiteral("create-task"), QStringLiteral("Bob's Task"), QStringLiteral("/bin/true")}).exitCode, 0);
    } else if (situation == QLatin1String("declined")) {
        // "declined" builds on "installed" and then makes elevated starts fail.
        given(QStringLiteral("installed"));
        QCOMPARE(m_host->setup({QStringLiteral("decline-elevation"), QStringLiteral("on")}).exitCode, 0);
    } else if (situation == QLatin1String("progress records")) {
        QCOMPARE(m_host->setup({QStringLiteral("progress-records"), QStringLiteral("on")}).exitCode, 0);
    } else if (situation == QLatin1String("bad config")) {
        // Overwrites init's valid configuration with one whose PrivateKey does not parse.
        m_host->writeConfig("[Interface]\nPrivateKey = not-a-key\n");
    } else {
        // Any other name must be "nothing", so a misspelled situation fails instead of quietly
        // setting up nothing. A failed check here returns only from given, but the test is already
        // marked failed.
        QCOMPARE(situation, QStringLiteral("nothing"));
    }
}

void HostProgramsTest::commandLines_data()
{
    QTest::addColumn<QString>("situation");
    QTest::addColumn<QString>("program");
    // $CONFIG becomes configPath, $DIR the temporary folder and $BIN the build's program folder;
    // commandLines replaces them before the run.
    QTest::addColumn<QStringList>("arguments"); // $CONFIG, $DIR and $BIN are replaced
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("out");          // expected standard output: exact, or "~text" for a part of it
    QTest::addColumn<QString>("errPart");      // a part of standard error; empty: standard error is empty
    QTest::addColumn<QString>("serviceAfter"); // "none", a state word, or empty for no check

    const QString sc = QStringLiteral("sc.exe");
    const QString schtasks = QStringLiteral("schtasks.exe");
    const QString ps = QStringLiteral("powershell.exe");
    const QString wireguard = QStringLiteral("wireguard.exe");
    const QString helper = QStringLiteral("vexo-windows-helper.exe");
    // The same fixed prefix that HostFixture::powershell adds, so these rows run the client's
    // command lines unchanged.
    auto psArgs = [](const QString &command) {
        return QStringList{QStringLiteral("-NoProfile"), QStringLiteral("-ExecutionPolicy"), QStringLiteral("Bypass"),
                           QStringLiteral("-Command"), command};
    };
    // %1 is filled in with the task name as written, so the quoting rows can pass '' or a lone '
    // themselves.
    const QString taskState = QStringLiteral("(Get-ScheduledTask -TaskName '%1').State");
    const QString taskResult = QStringLiteral("(Get-ScheduledTaskInfo -TaskName '%1').LastTaskResult");

    // The service manager.
    QTest::newRow("sc query, no service: 1060") << "nothing" << sc << QStringList{"query", kService}
                                                << (1060 & 0xFF) << kMissingService << "" << "none";
    // The ~ prefix makes this a partial match: the block, with its spacing and CR LF line ends,
    // must appear somewhere in standard output.
    QTest::newRow("sc query, running service") << "installed" << sc << QStringList{"query", kService} << 0
                                               << "~\r\nSERVICE_NAME: WireGuardTunnel$vexo_vpn \r\n"
                                                  "        TYPE               : 10  WIN32_OWN_PROCESS  \r\n"
                                                  "        STATE              : 4  RUNNING \r\n"
                                               << "" << "RUNNING";
    // The verb and the service name match in any case, while serviceState afterwards queries by
    // the exact name.
    QTest::newRow("sc query, name in other case") << "installed" << sc << QStringList{"QUERY", "wireguardtunnel$VEXO_VPN"} << 0
                                                  << "~STATE              : 4  RUNNING" << "" << "RUNNING";
    QTest::newRow("sc query, stopped service") << "stopped" << sc << QStringList{"query", kService} << 0
                                               << "~STATE              : 1  STOPPED" << "" << "STOPPED";
    // Only query with a service name is understood. An empty serviceAfter skips the state check.
    QTest::newRow("sc query without a name") << "nothing" << sc << QStringList{"query"} << 1 << "" << "unsupported" << "";
    // An unknown verb fails without touching the service, which stays RUNNING.
    QTest::newRow("sc stop is not known") << "installed" << sc << QStringList{"stop", kService} << 1 << "" << "unsupported"
                                          << "RUNNING";

    // The task scheduler.
    QTest::newRow("schtasks run, unknown task") << "nothing" << schtasks << QStringList{"/Run", "/TN", "No Such Task"} << 1
                                                << "" << "ERROR: The system cannot find the file specified." << "none";
    // The message names the missing option in lower case.
    QTest::newRow("schtasks run without /TN") << "nothing" << schtasks << QStringList{"/Run"} << 1 << ""
                                              << "Mandatory option 'tn' is missing" << "";
    // One unknown option fails the whole run even when /TN is valid, and nothing is installed.
    QTest::newRow("schtasks run, unknown option") << "nothing" << schtasks << QStringList{"/Run", "/TN", kInstallTask, "/Z"} << 1
                                                  << "" << "Invalid argument/option - '/Z'" << "none";
    QTest::newRow("schtasks query is not known") << "nothing" << schtasks << QStringList{"/Query"} << 1 << "" << "unsupported"
                                                 << "";

    // PowerShell: the task queries.
    QTest::newRow("ps state, never run") << "nothing" << ps << psArgs(taskState.arg(kInstallTask)) << 0 << "Ready\r\n" << ""
                                         << "";
    // The fixed result printed for a task that has never run, just as Ready is its state.
    QTest::newRow("ps last result, never run") << "nothing" << ps << psArgs(taskResult.arg(kUninstallTask)) << 0
                                               << "267011\r\n" << "" << "";
    // The cmdlet, parameter, property and task name all match in any case.
    QTest::newRow("ps names ignore case") << "nothing" << ps << psArgs("(get-scheduledtask -taskname 'vexo vpn install tunnel').STATE")
                                          << 0 << "Ready\r\n" << "" << "";
    // Inside single quotes, '' stands for one ', so this names the task Bob's Task.
    QTest::newRow("ps doubled quote is one quote") << "quoted task" << ps << psArgs(taskState.arg("Bob''s Task")) << 0
                                                   << "Ready\r\n" << "" << "";
    // The unescaped quote ends the string after Bob, and the quote after Task opens a string that
    // never closes.
    QTest::newRow("ps lone quote does not parse") << "quoted task" << ps << psArgs(taskState.arg("Bob's Task")) << 1 << ""
                                                  << "The string is missing the terminator: '." << "";
    // A failed lookup writes its error to standard error and exits with 1, which is why taskState
    // returns an empty string for it.
    QTest::newRow("ps state, unknown task") << "nothing" << ps << psArgs(taskState.arg("Nope")) << 1 << ""
                                            << "No MSFT_ScheduledTask objects found with property 'TaskName' equal to 'Nope'" << "";
    QTest::newRow("ps last result, unknown task") << "nothing" << ps << psArgs(taskResult.arg("Nope")) << 1 << ""
                                                  << "Get-ScheduledTaskInfo : No MSFT_ScheduledTask objects found" << "";
    QTest::newRow("ps unknown command") << "nothing" << ps << psArgs("Get-Service 'x'") << 1 << ""
                                        << "The term 'Get-Service' is not recognized" << "";
    QTest::newRow("ps unknown parameter") << "nothing" << ps << psArgs("(Get-ScheduledTask -Name 'x').State") << 1 << ""
                                          << "A parameter cannot be found that matches parameter name 'Name'." << "";
    // Only single-quoted names are understood, and the error says so.
    QTest::newRow("ps double quotes not understood") << "nothing" << ps
                                                     << psArgs("(Get-ScheduledTask -TaskName \"VEXO VPN Install Tunnel\").State")
                                                     << 1 << "" << "not supported" << "";
    // Pipelines are refused as not supported in the same way.
    QTest::newRow("ps pipeline not understood") << "nothing" << ps << psArgs("Get-ScheduledTask | Select-Object State") << 1
                                                << "" << "not supported" << "";
    // Without -Command there is nothing to run, so the call fails.
    QTest::newRow("ps without -Command") << "nothing" << ps << QStringList{"-NoProfile", "-ExecutionPolicy", "Bypass"} << 1
                                         << "" << "unsupported" << "";
    // -Sta is not among the options the client uses, so it is refused.
    QTest::newRow("ps unknown option") << "nothing" << ps << QStringList{"-Sta", "-Command", "exit 0"} << 1 << ""
                                       << "unsupported" << "";
    // The number given to exit becomes the process's exit code.
    QTest::newRow("ps exit with a number") << "nothing" << ps << psArgs("exit 7") << 7 << "" << "" << "";

    // PowerShell: wireguard.exe started elevated; its exit code comes back through "exit".
    QTest::newRow("ps start uninstall") << "installed" << ps
                                        << psArgs(kStartProcess.arg("$BIN/wireguard.exe", "'/uninstalltunnelservice', 'vexo_vpn'"))
                                        << 0 << "" << "" << "none";
    // The double quotes inside the element keep the configuration path, whose VEXO VPN part has a
    // space, as one argument after the re-split; compare the next row.
    QTest::newRow("ps start install, quoted path") << "nothing" << ps
                                                   << psArgs(kStartProcess.arg("$BIN/wireguard.exe",
                                                                               "'/installtunnelservice', '\"$CONFIG\"'"))
                                                   << 0 << "" << "" << "RUNNING";
    // The elements are joined with spaces and split again, as on Windows: a path with a space
    // reaches wireguard.exe as two arguments.
    QTest::newRow("ps start install, path with a space") << "nothing" << ps
                                                         << psArgs(kStartProcess.arg("$BIN/wireguard.exe",
                                                                                     "'/installtunnelservice', '$CONFIG'"))
                                                         << 1 << "" << "" << "none";
    // An empty -ArgumentList does not bind, so nothing starts, and "exit $null" exits with 0.
    QTest::newRow("ps start with no arguments") << "installed" << ps << psArgs(kStartProcess.arg("$BIN/wireguard.exe", "")) << 0
                                                << "" << "Cannot validate argument on parameter 'ArgumentList'" << "RUNNING";
    // A bare program name is looked up on PATH, where HostFixture puts the build folder first.
    QTest::newRow("ps start found on PATH") << "installed" << ps
                                            << psArgs(kStartProcess.arg("wireguard.exe", "'/uninstalltunnelservice', 'vexo_vpn'"))
                                            << 0 << "" << "" << "none";
    // Start-Process reports the missing file, and "exit $null" then exits with 0.
    QTest::newRow("ps start, missing program") << "installed" << ps
                                               << psArgs(kStartProcess.arg("$DIR/missing/wireguard.exe", "'/uninstalltunnelservice', 'vexo_vpn'"))
                                               << 0 << "" << "The system cannot find the file specified." << "RUNNING";
    // A declined elevation prompt is an error of Start-Process too, and starts nothing.
    QTest::newRow("ps start, elevation declined") << "declined" << ps
                                                  << psArgs(kStartProcess.arg("$BIN/wireguard.exe", "'/uninstalltunnelservice', 'vexo_vpn'"))
                                                  << 0 << "" << "The operation was canceled by the user." << "RUNNING";
    // Unlike the unchecked command two rows above, the null check turns the declined prompt into
    // exit code 1.
    QTest::newRow("ps start, no process is a failure") << "declined" << ps
                                                       << psArgs(kCheckedStartProcess.arg("$BIN/wireguard.exe", "'/uninstalltunnelservice', 'vexo_vpn'"))
                                                       << 1 << "" << "The operation was canceled by the user." << "RUNNING";
    // With a real process, its own exit code of 0 passes through the checked command.
    QTest::newRow("ps start, a process passes its code on") << "installed" << ps
                                                            << psArgs(kCheckedStartProcess.arg("$BIN/wireguard.exe", "'/uninstalltunnelservice', 'vexo_vpn'"))
                                                            << 0 << "" << "" << "none";

    // PowerShell: the rest of what the client's commands use.
    QTest::newRow("ps last run time, never run") << "nothing" << ps
                                                 << psArgs("(Get-ScheduledTaskInfo -TaskName 'VEXO VPN Install Tunnel').LastRunTime.ToFileTimeUtc()")
                                                 << 0 << "125883936000000000\r\n" << "" << "";
    // $x was never set, so it is null, and calling a method on it is an error.
    QTest::newRow("ps method of nothing") << "nothing" << ps << psArgs("$x.ToFileTimeUtc()") << 1 << ""
                                          << "You cannot call a method on a null-valued expression." << "";
    // An unset variable is null and -not null is true, so exit 4 runs and the exit 5 after it
    // never does.
    QTest::newRow("ps if, true") << "nothing" << ps << psArgs("if (-not $nothing) { exit 4 }; exit 5") << 4 << "" << "" << "";
    // A non-empty string is true and -not makes it false, so control reaches exit 5.
    QTest::newRow("ps if, false") << "nothing" << ps << psArgs("$x = 'a'; if (-not $x) { exit 4 }; exit 5") << 5 << "" << "" << "";
    // The left and reversed single quotation marks count as single quotes, so this names the same
    // task as the ASCII row with the doubled quote.
    QTest::newRow("ps typographic quotes") << "quoted task" << ps
                                           << psArgs(QString::fromUtf8("(Get-ScheduledTask -TaskName \u2018Bob''s Task\u201B).State"))
                                           << 0 << "Ready\r\n" << "" << "";
    // The right single quotation mark counts as a quote too: it closes the string after Bob, and
    // the ASCII quote after Task opens a string that never closes.
    QTest::newRow("ps a lone typographic quote ends the string") << "quoted task" << ps
                                                                 << psArgs(QString::fromUtf8("(Get-ScheduledTask -TaskName 'Bob\u2019s Task').State"))
                                                                 << 1 << "" << "The string is missing the terminator" << "";
    // With progress records on, the error comes as CLIXML on standard error, starting with the #<
    // CLIXML marker line, and standard output stays empty.
    QTest::newRow("ps progress records as CLIXML") << "progress records" << ps << psArgs("(Get-ScheduledTask -TaskName 'Nope').State") << 1
                                                   << "" << "#< CLIXML\r\n<Objs Version=\"1.1.0.1\"" << "";

    // wireguard.exe
    QTest::newRow("wireguard install") << "nothing" << wireguard << QStringList{"/installtunnelservice", "$CONFIG"} << 0 << ""
                                       << "" << "RUNNING";
    // A stopped tunnel service is replaced and ends up RUNNING.
    QTest::newRow("wireguard install replaces") << "stopped" << wireguard << QStringList{"/installtunnelservice", "$CONFIG"} << 0
                                                << "" << "" << "RUNNING";
    // An invalid configuration leaves no service behind, and the error names the bad key.
    QTest::newRow("wireguard install, invalid configuration") << "bad config" << wireguard
                                                              << QStringList{"/installtunnelservice", "$CONFIG"} << 1 << ""
                                                              << "PrivateKey is not a valid key" << "none";
    QTest::newRow("wireguard install, missing file") << "nothing" << wireguard
                                                     << QStringList{"/installtunnelservice", "$DIR/missing/vexo_vpn.conf"} << 1
                                                     << "" << "Cannot read the tunnel configuration" << "none";
    // The .txt file does not exist either, but the name rule is what the error reports.
    QTest::newRow("wireguard install, not a .conf") << "nothing" << wireguard
                                                    << QStringList{"/installtunnelservice", "$DIR/vexo_vpn.txt"} << 1 << ""
                                                    << "must end in .conf" << "none";
    QTest::newRow("wireguard uninstall") << "installed" << wireguard << QStringList{"/uninstalltunnelservice", "vexo_vpn"} << 0
                                         << "" << "" << "none";
    // Installing over a running tunnel is refused and leaves it running.
    QTest::newRow("wireguard install over a running tunnel") << "installed" << wireguard
                                                             << QStringList{"/installtunnelservice", "$CONFIG"} << 1 << ""
                                                             << "Tunnel already installed and running" << "RUNNING";
    // Uninstalling with no service installed fails with the service manager's missing-service
    // text.
    QTest::newRow("wireguard uninstall, nothing installed") << "nothing" << wireguard
                                                            << QStringList{"/uninstalltunnelservice", "vexo_vpn"} << 1 << ""
                                                            << "The specified service does not exist as an installed service." << "none";
    // With no arguments the program prints its usage to standard error and fails.
    QTest::newRow("wireguard without arguments") << "nothing" << wireguard << QStringList{} << 1 << "" << "Usage:" << "";

    // The helper.
    QTest::newRow("helper install") << "nothing" << helper << QStringList{"install", "vexo_vpn", "$CONFIG"} << 0 << "" << ""
                                    << "RUNNING";
    QTest::newRow("helper uninstall") << "installed" << helper << QStringList{"uninstall", "vexo_vpn"} << 0 << "" << ""
                                      << "none";
    // A slash makes the tunnel name invalid, and no service is made.
    QTest::newRow("helper install, invalid tunnel name") << "nothing" << helper << QStringList{"install", "vexo/vpn", "$CONFIG"}
                                                         << 1 << "" << "is not a valid tunnel name" << "none";
    QTest::newRow("helper install, invalid configuration") << "bad config" << helper
                                                           << QStringList{"install", "vexo_vpn", "$CONFIG"} << 1 << ""
                                                           << "Invalid tunnel configuration" << "none";
    // An unknown helper command fails and leaves the installed service running.
    QTest::newRow("helper unknown command") << "installed" << helper << QStringList{"repair", "vexo_vpn"} << 1 << ""
                                            << "unsupported" << "RUNNING";
}

void HostProgramsTest::commandLines()
{
    QFETCH(QString, situation);
    QFETCH(QString, program);
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, out);
    QFETCH(QString, errPart);
    QFETCH(QString, serviceAfter);

    given(situation);
    // Placeholders are replaced in every argument before the program runs, including inside the
    // quoted elements of PowerShell command text.
    for (QString &argument : arguments) {
        argument.replace(QStringLiteral("$CONFIG"), m_host->configPath())
            .replace(QStringLiteral("$DIR"), m_host->path(QString()))
            .replace(QStringLiteral("$BIN"), m_host->binDir());
    }
    const auto result = m_host->run(program, arguments);
    // Standard error is checked first, so a failing row reports the program's own message before
    // any exit-code mismatch.
    if (errPart.isEmpty())
        QCOMPARE(result.err, QString());
    else
        QVERIFY2(result.err.contains(errPart), qPrintable(result.err));
    if (out.startsWith(QLatin1Char('~')))
        QVERIFY2(result.out.contains(out.mid(1)), qPrintable(result.out));
    else
        QCOMPARE(result.out, out);
    // Exit codes arrive cut to their low 8 bits, as on POSIX. The missing-service row therefore
    // expects 1060 & 0xFF, which is 36, because 0x424 keeps 0x24.
    QCOMPARE(result.exitCode, exitCode);
    // An empty serviceAfter means the row makes no claim about the service.
    if (!serviceAfter.isEmpty())
        QCOMPARE(m_host->serviceState(kService), serviceAfter);
}

void HostProgramsTest::configurationIsChecked_data()
{
    // configurationIsChecked replaces $KEY and $PUB with fresh random keys.
    QTest::addColumn<QString>("text"); // $KEY: the private key, $PUB: another key
    QTest::addColumn<QString>("errPart"); // empty: accepted

    QTest::newRow("interface only") << "[Interface]\nPrivateKey = $KEY\n" << "";
    // Starts with the UTF-8 byte order mark and uses CR LF line ends, # comments (one of them
    // after a value), section and key names in mixed case, and a bracketed IPv6 endpoint. All of
    // these must be accepted.
    QTest::newRow("windows line ends, comments, any case")
        << "\xEF\xBB\xBF# made by the service\r\n[interface]\r\nprivatekey = $KEY # ours\r\nADDRESS = 10.8.0.2/24, fd00::2/64\r\n"
           "MTU = 1380\r\nTable = off\r\n\r\n[PEER]\r\npublickey = $PUB\r\nallowedips = 10.8.0.0/24\r\n"
           "endpoint = [fd00::1]:51820\r\n"
        << "";
    QTest::newRow("no interface") << "[Peer]\nPublicKey = $PUB\n" << "no [Interface] section";
    QTest::newRow("no private key") << "[Interface]\nAddress = 10.8.0.2/32\n" << "has no PrivateKey";
    QTest::newRow("short private key") << "[Interface]\nPrivateKey = $KEY\n[Peer]\nPublicKey = abc=\n"
                                       << "line 4: PublicKey is not a valid key";
    QTest::newRow("unknown key") << "[Interface]\nPrivateKey = $KEY\nColour = blue\n" << "line 3: unknown key Colour";
    QTest::newRow("unknown section") << "[Interface]\nPrivateKey = $KEY\n[Server]\n" << "line 3: unknown section [Server]";
    QTest::newRow("script hook") << "[Interface]\nPrivateKey = $KEY\nPostUp = rm -rf /\n" << "PostUp commands are not run";
    QTest::newRow("peer without public key") << "[Interface]\nPrivateKey = $KEY\n[Peer]\nAllowedIPs = 0.0.0.0/0\n"
                                             << "line 3: the [Peer] section has no PublicKey";
    // A prefix length of 33 is longer than the 32 bits of an IPv4 address.
    QTest::newRow("bad network") << "[Interface]\nPrivateKey = $KEY\n[Peer]\nPublicKey = $PUB\nAllowedIPs = 10.0.0.0/33\n"
                                 << "AllowedIPs 10.0.0.0/33 is not an IP network";
    // A bare host with no port is refused.
    QTest::newRow("bad endpoint") << "[Interface]\nPrivateKey = $KEY\n[Peer]\nPublicKey = $PUB\nEndpoint = example.net\n"
                                  << "Endpoint example.net is not host:port";
    QTest::newRow("key before a section") << "PrivateKey = $KEY\n[Interface]\n" << "line 1: PrivateKey comes before any section";
}

void HostProgramsTest::configurationIsChecked()
{
    QFETCH(QString, text);
    QFETCH(QString, errPart);

    // The key is kept so that standard error can be searched for it afterwards.
    const QString privateKey = HostFixture::randomKey();
    m_host->writeConfig(QString(text).replace(QStringLiteral("$KEY"), privateKey)
                            .replace(QStringLiteral("$PUB"), HostFixture::randomKey())
                            .toUtf8());
    const auto result = m_host->run(QStringLiteral("vexo-windows-helper.exe"),
                                    {QStringLiteral("install"), QStringLiteral("vexo_vpn"), m_host->configPath()});
    // Checked for every row, accepted or refused, including rows whose error is about a key.
    QVERIFY2(!result.err.contains(privateKey), "the private key must never be shown");
    // An accepted configuration must go all the way to a running service; a refused one must exit
    // with 1 and leave none.
    if (errPart.isEmpty()) {
        QCOMPARE(result.err, QString());
        QCOMPARE(result.exitCode, 0);
        QCOMPARE(m_host->serviceState(kService), QStringLiteral("RUNNING"));
    } else {
        QVERIFY2(result.err.contains(errPart), qPrintable(result.err));
        QCOMPARE(result.exitCode, 1);
        QCOMPARE(m_host->serviceState(kService), QStringLiteral("none"));
    }
}

void HostProgramsTest::runTaskToEnd(const QString &task)
{
    // Starts the task and requires the exact success line, which only means the start was
    // accepted. The poll that follows waits up to kTaskWaitMs for Ready.
    const auto run = m_host->run(QStringLiteral("schtasks.exe"), {QStringLiteral("/Run"), QStringLiteral("/TN"), task});
    QCOMPARE(run.out, QStringLiteral("SUCCESS: Attempted to run the scheduled task \"%1\".\r\n").arg(task));
    QCOMPARE(run.exitCode, 0);
    QTRY_COMPARE_WITH_TIMEOUT(m_host->taskState(task), QStringLiteral("Ready"), kTaskWaitMs);
}

void HostProgramsTest::taskRunsInTheBackground()
{
    // Held at its start, the run reads Running until it is let go.
    QCOMPARE(m_host->setup({QStringLiteral("hang"), kInstallTask}).exitCode, 0);
    // schtasks returns as soon as the run is accepted, while the hang hook keeps the task at its
    // start.
    const auto run = m_host->run(QStringLiteral("schtasks.exe"), {QStringLiteral("/Run"), QStringLiteral("/TN"), kInstallTask});
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(m_host->taskState(kInstallTask), QStringLiteral("Running"));
    // This is the result printed while a run is in progress. The service does not exist yet
    // because the action has not run.
    QCOMPARE(m_host->lastTaskResult(kInstallTask), QStringLiteral("267009"));
    QCOMPARE(m_host->serviceState(kService), QStringLiteral("none"));
    // Polled because the runner writes its pid file only after the run has been accepted.
    QTRY_VERIFY(!m_host->runnerPid(kInstallTask).isEmpty());
    const QString runner = m_host->runnerPid(kInstallTask);

    // Both values are FILETIME numbers compared as integers: the run just made must be later than
    // the never-run value.
    QVERIFY(m_host->lastRunTime(kInstallTask).toLongLong() > kNeverRun.toLongLong());

    QCOMPARE(m_host->setup({QStringLiteral("release"), kInstallTask}).exitCode, 0);
    QTRY_COMPARE_WITH_TIMEOUT(m_host->taskState(kInstallTask), QStringLiteral("Ready"), kTaskWaitMs);
    // Once let go, the run finishes with result 0, the service runs and the pid file is removed.
    QCOMPARE(m_host->lastTaskResult(kInstallTask), QStringLiteral("0"));
    QCOMPARE(m_host->serviceState(kService), QStringLiteral("RUNNING"));
    QCOMPARE(m_host->runnerPid(kInstallTask), QString());

    // The uninstall task then removes the service that the install task made.
    runTaskToEnd(kUninstallTask);
    QCOMPARE(m_host->lastTaskResult(kUninstallTask), QStringLiteral("0"));
    QCOMPARE(m_host->serviceState(kService), QStringLiteral("none"));
    // Removing what is not there succeeds too.
    runTaskToEnd(kUninstallTask);
    QCOMPARE(m_host->lastTaskResult(kUninstallTask), QStringLiteral("0"));
}

void HostProgramsTest::startsWhileATaskRuns_data()
{
    QTest::addColumn<QString>("task");
    QTest::addColumn<bool>("runsAgain");
    // The installer's tasks queue a start that comes while they run; the scheduler's default
    // (a task made without a policy) drops it.
    QTest::newRow("queued by the installer's task") << kInstallTask << true;
    QTest::newRow("dropped by default") << QStringLiteral("Plain Task") << false;
}

void HostProgramsTest::startsWhileATaskRuns()
{
    QFETCH(QString, task);
    QFETCH(bool, runsAgain);
    // The install task already exists from init; any other task is created first and runs
    // /bin/true.
    if (task != kInstallTask)
        QCOMPARE(m_host->setup({QStringLiteral("create-task"), task, QStringLiteral("/bin/true")}).exitCode, 0);
    // The hook keeps the first run at its start, so the second /Run arrives while it is still
    // running.
    QCOMPARE(m_host->setup({QStringLiteral("hang"), task}).exitCode, 0);
    QCOMPARE(m_host->run(QStringLiteral("schtasks.exe"), {QStringLiteral("/Run"), QStringLiteral("/TN"), task}).exitCode, 0);
    const QString firstRun = m_host->lastRunTime(task);
    QTRY_VERIFY(!m_host->runnerPid(task).isEmpty());

    // The second start is accepted with the same message under either policy. Only the last run
    // time after release shows whether it was queued.
    const auto second = m_host->run(QStringLiteral("schtasks.exe"), {QStringLiteral("/Run"), QStringLiteral("/TN"), task});
    QCOMPARE(second.exitCode, 0);
    QCOMPARE(second.out, QStringLiteral("SUCCESS: Attempted to run the scheduled task \"%1\".\r\n").arg(task));
    QCOMPARE(m_host->taskState(task), QStringLiteral("Running"));
    // An unchanged last run time shows that the second start has not begun a run of its own.
    QCOMPARE(m_host->lastRunTime(task), firstRun);

    QCOMPARE(m_host->setup({QStringLiteral("release"), task}).exitCode, 0);
    QTRY_COMPARE_WITH_TIMEOUT(m_host->taskState(task), QStringLiteral("Ready"), kTaskWaitMs);
    QCOMPARE(m_host->lastTaskResult(task), QStringLiteral("0"));
    // Under the queue policy the waiting start runs after release and moves the last run time;
    // when dropped, the first run's time stays.
    QCOMPARE(m_host->lastRunTime(task) != firstRun, runsAgain);
}

void HostProgramsTest::heldAndQueuedStarts_data()
{
    QTest::addColumn<QString>("hook");
    QTest::addColumn<QString>("waitingState");
    // hold makes a start wait on a condition and queue puts it in the queue. The second column is
    // the state read while it waits.
    QTest::newRow("held by a condition") << "hold" << "Ready";
    QTest::newRow("queued") << "queue" << "Queued";
}

// A start that a condition holds back, or that waits in the queue, is accepted; the task keeps
// its earlier last run time and result until it really runs.
void HostProgramsTest::heldAndQueuedStarts()
{
    QFETCH(QString, hook);
    QFETCH(QString, waitingState);
    // A finished run comes first, so there is an earlier run time and a result of 0 to keep.
    runTaskToEnd(kInstallTask);
    const QString earlierRun = m_host->lastRunTime(kInstallTask);
    QCOMPARE(m_host->setup({hook, kInstallTask}).exitCode, 0);

    const auto start = m_host->run(QStringLiteral("schtasks.exe"), {QStringLiteral("/Run"), QStringLiteral("/TN"), kInstallTask});
    QCOMPARE(start.exitCode, 0);
    QCOMPARE(start.out, QStringLiteral("SUCCESS: Attempted to run the scheduled task \"%1\".\r\n").arg(kInstallTask));
    // Gives the host time to act on the start, so the checks below would catch a run that had
    // begun.
    QTest::qWait(300);
    QCOMPARE(m_host->taskState(kInstallTask), waitingState);
    QCOMPARE(m_host->lastRunTime(kInstallTask), earlierRun);
    QCOMPARE(m_host->lastTaskResult(kInstallTask), QStringLiteral("0"));

    // Release lets both kinds go; the two branches check what each does afterwards.
    QCOMPARE(m_host->setup({QStringLiteral("release"), kInstallTask}).exitCode, 0);
    if (hook == QLatin1String("queue")) {
        // The queued start runs once let go.
        QTRY_COMPARE_WITH_TIMEOUT(m_host->taskState(kInstallTask), QStringLiteral("Ready"), kTaskWaitMs);
        QVERIFY(m_host->lastRunTime(kInstallTask) != earlierRun);
    } else {
        // The held start is gone.
        QTest::qWait(300);
        QCOMPARE(m_host->lastRunTime(kInstallTask), earlierRun);
    }
    // Either way, the task ends idle.
    QCOMPARE(m_host->taskState(kInstallTask), QStringLiteral("Ready"));
}

// The execution time limit of the definition ends a run from outside.
void HostProgramsTest::aRunEndsAtItsTimeLimit()
{
    // The test works on copies, so the installer's own definition files stay untouched.
    const QString definitions = m_host->path(QStringLiteral("definitions"));
    QVERIFY(QDir().mkpath(definitions));
    for (const QString &name : {QStringLiteral("vexo-vpn-install-tunnel.xml"), QStringLiteral("vexo-vpn-uninstall-tunnel.xml")}) {
        QFile source(QStringLiteral(VEXO_TASK_DEFINITIONS_DIR "/") + name);
        QVERIFY(source.open(QIODevice::ReadOnly));
        QFile copy(definitions + QLatin1Char('/') + name);
        QVERIFY(copy.open(QIODevice::WriteOnly));
        // PT20S and PT1S are durations of 20 s and 1 s, so the copies limit each run to one
        // second.
        copy.write(source.readAll().replace("PT20S", "PT1S"));
    }
    // Installs the tasks again from the copies, which carry the 1 s limit.
    QCOMPARE(m_host->setup({QStringLiteral("install-tasks"), QStringLiteral("--config"), m_host->configPath(),
                            QStringLiteral("--definitions"), definitions})
                 .exitCode,
             0);
    // Held at its start, the run can only end through the time limit.
    QCOMPARE(m_host->setup({QStringLiteral("hang"), kInstallTask}).exitCode, 0);
    QElapsedTimer clock;
    clock.start();
    QCOMPARE(m_host->run(QStringLiteral("schtasks.exe"), {QStringLiteral("/Run"), QStringLiteral("/TN"), kInstallTask}).exitCode, 0);
    QTRY_COMPARE_WITH_TIMEOUT(m_host->taskState(kInstallTask), QStringLiteral("Ready"), kTaskWaitMs);
    // At least 1000 ms shows that the run lasted until the limit rather than ending at once.
    QVERIFY(clock.elapsed() >= 1000);
    // The same result a killed run reads in killedTaskReadsTerminated, and no service, because the
    // action never ran.
    QCOMPARE(m_host->lastTaskResult(kInstallTask), QStringLiteral("267014"));
    QCOMPARE(m_host->serviceState(kService), QStringLiteral("none"));
}

void HostProgramsTest::tasksComeFromTheInstallersDefinitions()
{
    // Reads the definition the host stored for an installed task, under the same lower-cased,
    // percent-encoded folder name that runnerPid uses.
    const auto definition = [&](const QString &task) {
        QFile file(m_host->stateDir() + QStringLiteral("/tasks/") + QString::fromLatin1(QUrl::toPercentEncoding(task.toLower()))
                   + QStringLiteral("/definition"));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    };
    const QString helper = m_host->binDir() + QStringLiteral("/vexo-windows-helper.exe");
    // One line per argument, in order. time-limit-ms=20000 is the PT20S limit of the XML
    // definitions, and policy=Queue is the queuing seen in startsWhileATaskRuns.
    QCOMPARE(definition(kInstallTask), QStringLiteral("name=%1\nprogram=%2\nargument=install\nargument=vexo_vpn\nargument=%3\n"
                                                      "policy=Queue\ntime-limit-ms=20000\n")
                                           .arg(kInstallTask, helper, m_host->configPath()));
    // The uninstall task takes no configuration path.
    QCOMPARE(definition(kUninstallTask), QStringLiteral("name=%1\nprogram=%2\nargument=uninstall\nargument=vexo_vpn\n"
                                                        "policy=Queue\ntime-limit-ms=20000\n")
                                             .arg(kUninstallTask, helper));
}

void HostProgramsTest::unsuitableDefinitionsAreRefused_data()
{
    // Text found in both installer definitions, what it is replaced with (empty to remove it), and
    // part of the error install-tasks must print.
    QTest::addColumn<QString>("from");
    QTest::addColumn<QString>("to");
    QTest::addColumn<QString>("errPart");

    // Changes the principal from the SYSTEM account's identifier to an ordinary user's.
    QTest::newRow("another account") << "<UserId>S-1-5-18</UserId>" << "<UserId>S-1-5-21-1-2-3-1001</UserId>"
                                     << "must run as SYSTEM";
    // Removes the access entry for {InstallingUserSid} from the task's security text.
    QTest::newRow("not for the user") << "(A;;FRFX;;;{InstallingUserSid})" << "" << "let the installing user run the task";
    QTest::newRow("not on batteries") << "<DisallowStartIfOnBatteries>false" << "<DisallowStartIfOnBatteries>true"
                                      << "DisallowStartIfOnBatteries keeps the task from running on batteries";
    // Removing the element leaves the default, which the refusal says stops the task on batteries.
    QTest::newRow("stops on batteries by default") << "<StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>" << ""
                                                   << "StopIfGoingOnBatteries keeps the task from running on batteries";
    QTest::newRow("only when idle") << "<RunOnlyIfIdle>false" << "<RunOnlyIfIdle>true" << "RunOnlyIfIdle can keep the task from starting";
    QTest::newRow("only with a network") << "<RunOnlyIfNetworkAvailable>false" << "<RunOnlyIfNetworkAvailable>true"
                                         << "RunOnlyIfNetworkAvailable can keep the task from starting";
    QTest::newRow("no start on demand") << "<AllowStartOnDemand>true" << "<AllowStartOnDemand>false" << "AllowStartOnDemand is off";
    QTest::newRow("disabled") << "<Enabled>true" << "<Enabled>false" << "the task is disabled";
    // A limit of 30 s is refused, because the limit must stay under 30 s.
    QTest::newRow("runs as long as the wait") << "PT20S" << "PT30S" << "under 30 s";
    // Without the element the default limit of PT72H applies, and the error names it.
    QTest::newRow("the default limit of 72 hours") << "<ExecutionTimeLimit>PT20S</ExecutionTimeLimit>" << "" << "PT72H";
    QTest::newRow("another instances policy") << "<MultipleInstancesPolicy>Queue" << "<MultipleInstancesPolicy>Parallel"
                                              << "\"Parallel\" is not one this host knows";
    // Adds a second Exec action after the first one.
    QTest::newRow("two programs") << "</Exec>" << "</Exec><Exec><Command>other.exe</Command></Exec>" << "exactly one Exec action";
    // Removing the closing tag makes the XML malformed, and the error names a line.
    QTest::newRow("not XML") << "</Task>" << "" << "line";
}

void HostProgramsTest::unsuitableDefinitionsAreRefused()
{
    QFETCH(QString, from);
    QFETCH(QString, to);
    QFETCH(QString, errPart);
    const QString definitions = m_host->path(QStringLiteral("definitions"));
    QVERIFY(QDir().mkpath(definitions));
    for (const QString &name : {QStringLiteral("vexo-vpn-install-tunnel.xml"), QStringLiteral("vexo-vpn-uninstall-tunnel.xml")}) {
        QFile source(QStringLiteral(VEXO_TASK_DEFINITIONS_DIR "/") + name);
        QVERIFY(source.open(QIODevice::ReadOnly));
        QString text = QString::fromUtf8(source.readAll());
        // Each row must match the real definitions, so a change to their text makes the row fail
        // instead of passing with nothing replaced.
        QVERIFY2(text.contains(from), qPrintable(from));
        QFile copy(definitions + QLatin1Char('/') + name);
        QVERIFY(copy.open(QIODevice::WriteOnly));
        copy.write(text.replace(from, to).toUtf8());
    }
    // The install task is deleted first, so an empty taskState at the end shows that the refused
    // install did not create it.
    QCOMPARE(m_host->setup({QStringLiteral("delete-task"), kInstallTask}).exitCode, 0);

    const auto result = m_host->setup({QStringLiteral("install-tasks"), QStringLiteral("--config"), m_host->configPath(),
                                       QStringLiteral("--definitions"), definitions});
    QCOMPARE(result.exitCode, 1);
    QVERIFY2(result.err.contains(errPart), qPrintable(result.err));
    // The error must also name the install task's definition file.
    QVERIFY2(result.err.contains(QStringLiteral("vexo-vpn-install-tunnel.xml")), qPrintable(result.err));
    // Nothing is installed from a refused definition.
    QCOMPARE(m_host->taskState(kInstallTask), QString());
}

void HostProgramsTest::failingTask_data()
{
    QTest::addColumn<QString>("situation");
    QTest::addColumn<QString>("lastResult");

    // The fail hook makes the task end with the given result.
    QTest::newRow("told to fail") << "fail 5" << "5";
    // 2147942402 is above 2147483647, the largest signed 32-bit value, so this row checks that the
    // result prints as an unsigned number.
    QTest::newRow("told to fail, full 32 bits") << "fail 2147942402" << "2147942402";
    QTest::newRow("no configuration file") << "no config" << "1";
    QTest::newRow("invalid configuration") << "bad config" << "1";
    // The same value the 32-bit row sets, here coming from a task whose program does not exist.
    QTest::newRow("action program missing") << "missing program" << "2147942402";
}

void HostProgramsTest::failingTask()
{
    QFETCH(QString, situation);
    QFETCH(QString, lastResult);

    if (situation.startsWith(QLatin1String("fail "))) {
        // The number after "fail " becomes the result, so "fail 5" passes 5.
        QCOMPARE(m_host->setup({QStringLiteral("fail"), kInstallTask, situation.mid(5)}).exitCode, 0);
    } else if (situation == QLatin1String("no config")) {
        QVERIFY(QFile::remove(m_host->configPath()));
    } else if (situation == QLatin1String("missing program")) {
        // Replaces the install task with one whose program, gone.exe, does not exist.
        QCOMPARE(m_host->setup({QStringLiteral("create-task"), kInstallTask, m_host->path(QStringLiteral("gone.exe"))}).exitCode, 0);
    } else {
        // "bad config" goes through given, which overwrites the configuration.
        given(situation);
    }
    // Each failure still ends the run, reads back its own result and leaves no service.
    runTaskToEnd(kInstallTask);
    QCOMPARE(m_host->lastTaskResult(kInstallTask), lastResult);
    QCOMPARE(m_host->serviceState(kService), QStringLiteral("none"));

    // A later good run succeeds once the cause is gone.
    QCOMPARE(m_host->setup({QStringLiteral("release"), kInstallTask}).exitCode, 0);
    // The missing-program task still points at gone.exe, so there is no good run to try. The other
    // situations get a valid configuration back and must then succeed.
    if (situation != QLatin1String("missing program")) {
        m_host->writeConfig(HostFixture::sampleConfig());
        runTaskToEnd(kInstallTask);
        QCOMPARE(m_host->lastTaskResult(kInstallTask), QStringLiteral("0"));
        QCOMPARE(m_host->serviceState(kService), QStringLiteral("RUNNING"));
    }
}

void HostProgramsTest::killedTaskReadsTerminated()
{
    // Holds the run so that it is still going when the runner's pid is read.
    QCOMPARE(m_host->setup({QStringLiteral("hang"), kInstallTask}).exitCode, 0);
    QCOMPARE(m_host->run(QStringLiteral("schtasks.exe"), {QStringLiteral("/Run"), QStringLiteral("/TN"), kInstallTask}).exitCode, 0);
    QTRY_VERIFY(!m_host->runnerPid(kInstallTask).isEmpty());
    QCOMPARE(m_host->taskState(kInstallTask), QStringLiteral("Running"));

    // The run we started ends without recording its end, as when the task is ended from outside.
    const pid_t runner = pid_t(m_host->runnerPid(kInstallTask).toLongLong());
    // A pid of 0 or below would make kill signal a process group, or every permitted process,
    // instead of the one runner.
    QVERIFY(runner > 0);
    QCOMPARE(::kill(runner, SIGKILL), 0);
    // SIGKILL cannot be caught, so the runner records no end; the host must still return the task
    // to Ready.
    QTRY_COMPARE_WITH_TIMEOUT(m_host->taskState(kInstallTask), QStringLiteral("Ready"), kTaskWaitMs);
    // The result matches the one a time-limited run reads in aRunEndsAtItsTimeLimit.
    QCOMPARE(m_host->lastTaskResult(kInstallTask), QStringLiteral("267014"));
    QCOMPARE(m_host->serviceState(kService), QStringLiteral("none"));
}

// Runs the tests with a core application and no GUI.
QTEST_GUILESS_MAIN(HostProgramsTest)
#include "host_programs_test.moc"
