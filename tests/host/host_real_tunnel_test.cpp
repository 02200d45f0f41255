// The install task brings up a real WireGuard tunnel: two network namespaces joined by a veth
// pair, a wireguard-go peer in one, the client's tunnel in the other, and a ping through it.
#include "host_fixture.h"

#include <QtTest>

#include <csignal>
#include <unistd.h>

namespace {

// How long each QTRY wait polls for a scheduled task to return to Ready, in milliseconds; 20000
// gives the install and the uninstall task twenty seconds each.
constexpr int kTaskWaitMs = 20000;

// Outcome of one program run: ok only on a normal exit with code 0; error holds stderr, the start
// failure text or a fallback such as "exit code 2".
struct Command {
    bool ok = false;
    QString out;
    QString error;
};

// Runs a program directly; daemons it leaves behind get no pipes of ours.
Command runCommand(const QString &program, const QStringList &arguments, const QByteArray &input = {},
                   bool detachesDaemon = false)
{
    QProcess process;
    // For these runs out and error stay empty, because nothing is read back from the null device.
    if (detachesDaemon) {
        process.setStandardOutputFile(QProcess::nullDevice());
        process.setStandardErrorFile(QProcess::nullDevice());
    }
    // With no input, stdin is the null device, so a program that reads stdin sees end of file at
    // once instead of blocking.
    if (input.isEmpty())
        process.setStandardInputFile(QProcess::nullDevice());
    process.start(program, arguments);
    Command result;
    // A timeout of -1 waits without limit; a program that cannot start returns ok false with
    // QProcess's error text.
    if (!process.waitForStarted(-1)) {
        result.error = process.errorString();
        return result;
    }
    // The input is written once and the channel closed, so a reader such as wg pubkey sees end of
    // file after the key line.
    if (!input.isEmpty()) {
        process.write(input);
        process.closeWriteChannel();
    }
    // Blocks without limit, so a command that never exits stalls the test here.
    process.waitForFinished(-1);
    // A crash counts as failure even if the reported exit code is 0.
    result.ok = process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    if (!detachesDaemon) {
        result.out = QString::fromLocal8Bit(process.readAllStandardOutput());
        result.error = QString::fromLocal8Bit(process.readAllStandardError());
    }
    if (!result.ok && result.error.isEmpty())
        result.error = QStringLiteral("exit code %1").arg(process.exitCode());
    return result;
}

// The namespaces of one test run; removed with everything in them, however the test ends.
class NetworkLab {
public:
    // Names carry the test's pid so concurrent runs don't collide; the interface keeps only the
    // last six digits, e.g. pid 12345678 gives vxpeer345678, which stays within Linux's
    // 15-character interface-name limit.
    NetworkLab()
        : client(QStringLiteral("vexo-c-%1").arg(QCoreApplication::applicationPid())),
          peer(QStringLiteral("vexo-p-%1").arg(QCoreApplication::applicationPid())),
          peerInterface(QStringLiteral("vxpeer%1").arg(QCoreApplication::applicationPid() % 1000000))
    {
    }
    // Teardown also runs when a QVERIFY returns early from the test function.
    ~NetworkLab() { tearDown(); }

    // Runs each step in order; false with `failure` set at the first that fails.
    bool run(const QList<QStringList> &steps)
    {
        for (const QStringList &step : steps) {
            // The first entry of each step is the program and the rest are its arguments.
            const Command result = runCommand(step.first(), step.mid(1));
            if (!result.ok) {
                // Records the whole command line and its cause, e.g. "ip netns add vexo-c-123:
                // ...", for the QVERIFY2 message.
                failure = step.join(QLatin1Char(' ')) + QStringLiteral(": ") + result.error;
                return false;
            }
        }
        return true;
    }

    // Sends three echo requests 0.2 s apart from inside the client namespace, waiting up to 2 s
    // per reply; ping exits 0 once at least one reply arrives.
    bool ping(const QString &address) const
    {
        return runCommand(QStringLiteral("ip"), {QStringLiteral("netns"), QStringLiteral("exec"), client, QStringLiteral("ping"),
                                                 QStringLiteral("-c"), QStringLiteral("3"), QStringLiteral("-i"), QStringLiteral("0.2"),
                                                 QStringLiteral("-W"), QStringLiteral("2"),
                                                 address})
            .ok;
    }

    // A namespace whose /run/netns entry is gone is skipped, so the destructor's second call, or a
    // namespace never added, does nothing.
    void tearDown()
    {
        for (const QString &ns : {client, peer}) {
            if (!QFile::exists(QStringLiteral("/run/netns/") + ns))
                continue;
            // Only what this test started runs in its namespaces: the wireguard-go daemons.
            const QStringList pids = runCommand(QStringLiteral("ip"), {QStringLiteral("netns"), QStringLiteral("pids"), ns})
                                         .out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
            // All processes get SIGTERM before any waiting, so the daemons shut down side by side
            // rather than one after another.
            for (const QString &pid : pids)
                ::kill(pid_t(pid.toLongLong()), SIGTERM);
            for (const QString &pid : pids) {
                // Each pid gets up to 3 s, polled every 20 ms through its /proc entry; one still
                // present after that gets SIGKILL.
                QDeadlineTimer deadline(3000);
                while (QFile::exists(QStringLiteral("/proc/") + pid) && !deadline.hasExpired())
                    QThread::msleep(20);
                if (QFile::exists(QStringLiteral("/proc/") + pid))
                    ::kill(pid_t(pid.toLongLong()), SIGKILL);
            }
            // The namespace is deleted only after its processes are gone; a failure here is
            // ignored.
            runCommand(QStringLiteral("ip"), {QStringLiteral("netns"), QStringLiteral("del"), ns});
        }
    }

    const QString client;
    const QString peer;
    const QString peerInterface;
    // Set by run to the first failing step and its cause.
    QString failure;
};

QString generateKey()
{
    // Empty when wg fails, which the test checks before using the keys.
    return runCommand(QStringLiteral("wg"), {QStringLiteral("genkey")}).out.trimmed();
}

QString publicKey(const QString &privateKey)
{
    // The private key goes in on stdin with a newline, so it never appears in the process
    // arguments.
    return runCommand(QStringLiteral("wg"), {QStringLiteral("pubkey")}, privateKey.toLatin1() + '\n').out.trimmed();
}

} // namespace

class HostRealTunnelTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void installTaskBringsUpARealTunnel();
};

void HostRealTunnelTest::initTestCase()
{
    // Missing root or tun skips the test, but a missing tool fails it, since scripts/setup is
    // expected to provide every tool.
    if (::geteuid() != 0)
        QSKIP("A real tunnel needs root rights to make network namespaces");
    if (!QFile::exists(QStringLiteral("/dev/net/tun")))
        QSKIP("A real tunnel needs /dev/net/tun");
    for (const char *tool : {"ip", "wg", "wireguard-go", "ping"}) {
        // PATH is searched first, then /usr/sbin and /sbin, where ip may sit outside a non-root
        // PATH.
        if (QStandardPaths::findExecutable(QLatin1String(tool)).isEmpty()
            && QStandardPaths::findExecutable(QLatin1String(tool), {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin")}).isEmpty()) {
            QFAIL(qPrintable(QStringLiteral("%1 is missing; scripts/setup installs it").arg(QLatin1String(tool))));
        }
    }
}

void HostRealTunnelTest::installTaskBringsUpARealTunnel()
{
    NetworkLab lab;
    const QString ip = QStringLiteral("ip");
    // Prefixes `ip -n <ns>`, so the rest of the command acts inside that namespace.
    auto in = [](const QString &ns) { return QStringList{QStringLiteral("ip"), QStringLiteral("-n"), ns}; };
    // Both namespaces must exist before the veth pair is made, and veth1 is created directly in
    // the peer namespace so it can be addressed there; loopback is brought up in each namespace.
    QVERIFY2(lab.run({{ip, "netns", "add", lab.client},
                      {ip, "netns", "add", lab.peer},
                      in(lab.client) + QStringList{"link", "add", "veth0", "type", "veth", "peer", "name", "veth1", "netns", lab.peer},
                      in(lab.client) + QStringList{"address", "add", "10.200.1.1/24", "dev", "veth0"},
                      in(lab.peer) + QStringList{"address", "add", "10.200.1.2/24", "dev", "veth1"},
                      in(lab.client) + QStringList{"link", "set", "up", "dev", "veth0"},
                      in(lab.peer) + QStringList{"link", "set", "up", "dev", "veth1"},
                      in(lab.client) + QStringList{"link", "set", "up", "dev", "lo"},
                      in(lab.peer) + QStringList{"link", "set", "up", "dev", "lo"}}),
             qPrintable(lab.failure));

    // The node's end: a wireguard-go peer that knows the client's key.
    const QString clientKey = generateKey();
    const QString peerKey = generateKey();
    QVERIFY(!clientKey.isEmpty() && !peerKey.isEmpty());
    // wireguard-go backgrounds itself and its launcher exits, so this returns; the daemon stays in
    // the peer namespace, where tearDown finds it through netns pids.
    const Command daemon = runCommand(ip, {"netns", "exec", lab.peer, "wireguard-go", lab.peerInterface}, {}, true);
    QVERIFY2(daemon.ok, qPrintable(daemon.error));
    const Command peerSetup = runCommand(ip, {"netns", "exec", lab.peer, "wg", "set", lab.peerInterface, "private-key", "/dev/stdin",
                                              "listen-port", "51820", "peer", publicKey(clientKey), "allowed-ips", "10.201.0.2/32"},
                                         peerKey.toLatin1() + '\n');
    QVERIFY2(peerSetup.ok, qPrintable(peerSetup.error));
    QVERIFY2(lab.run({in(lab.peer) + QStringList{"address", "add", "10.201.0.1/24", "dev", lab.peerInterface},
                      in(lab.peer) + QStringList{"link", "set", "up", "dev", lab.peerInterface}}),
             qPrintable(lab.failure));

    // The client's side, as the installer and the client leave it: the tasks in real mode and
    // the configuration the service handed out.
    HostFixture host;
    QVERIFY(host.isValid());
    // The tasks get the client namespace, which is where the pings and the later link and rule
    // checks look.
    const auto setup = host.setup({"install-tasks", "--config", host.configPath(), "--mode", "real", "--netns", lab.client});
    QVERIFY2(setup.exitCode == 0, qPrintable(setup.err));
    // Keys are crossed with the peer: the client's private key here, the peer's public key below;
    // Endpoint is the peer's veth address and the port set above.
    host.writeConfig(QStringLiteral("[Interface]\n"
                                    "PrivateKey = %1\n"
                                    "Address = 10.201.0.2/32\n"
                                    "DNS = 10.201.0.1\n"
                                    "\n"
                                    "[Peer]\n"
                                    "PublicKey = %2\n"
                                    "AllowedIPs = 0.0.0.0/0\n"
                                    "Endpoint = 10.200.1.2:51820\n"
                                    "PersistentKeepalive = 25\n")
                         .arg(clientKey, publicKey(peerKey))
                         .toUtf8());
    QVERIFY2(!lab.ping(QStringLiteral("10.201.0.1")), "no tunnel yet, so no way to the peer's tunnel address");

    // Starting the task returns at once; the state going back to Ready marks the end, and only
    // then is the result read.
    QCOMPARE(host.run("schtasks.exe", {"/Run", "/TN", kInstallTask}).exitCode, 0);
    QTRY_COMPARE_WITH_TIMEOUT(host.taskState(kInstallTask), QStringLiteral("Ready"), kTaskWaitMs);
    // Spaces in the task name appear as %20 in this path; the log is read only for the failure
    // message, and a missing log gives an empty one.
    QFile log(host.stateDir() + QStringLiteral("/tasks/vexo%20vpn%20install%20tunnel/last-run.log"));
    log.open(QIODevice::ReadOnly);
    QVERIFY2(host.lastTaskResult(kInstallTask) == QLatin1String("0"), log.readAll().constData());
    QCOMPARE(host.serviceState(kService), QStringLiteral("RUNNING"));
    QVERIFY2(lab.ping(QStringLiteral("10.201.0.1")), "the ping must cross the tunnel");

    QCOMPARE(host.run("schtasks.exe", {"/Run", "/TN", kUninstallTask}).exitCode, 0);
    QTRY_COMPARE_WITH_TIMEOUT(host.taskState(kUninstallTask), QStringLiteral("Ready"), kTaskWaitMs);
    QCOMPARE(host.lastTaskResult(kUninstallTask), QStringLiteral("0"));
    QCOMPARE(host.serviceState(kService), QStringLiteral("none"));
    // Uninstall must leave no vexo_vpn link and no routing rule mentioning 51820 in the client
    // namespace, and the ping must fail again.
    QVERIFY(!runCommand(ip, {"-n", lab.client, "link", "show", "dev", "vexo_vpn"}).ok);
    QVERIFY2(!runCommand(ip, {"-n", lab.client, "rule", "show"}).out.contains(QLatin1String("51820")),
             "the tunnel's routing rules go with it");
    QVERIFY(!lab.ping(QStringLiteral("10.201.0.1")));
}

QTEST_GUILESS_MAIN(HostRealTunnelTest)
#include "host_real_tunnel_test.moc"
