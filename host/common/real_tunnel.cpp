/*
 * Brings a WireGuard interface up and down on Linux by running wireguard-go, wg, ip and sysctl,
 * inside a network namespace when one is set. bringUp checks prerequisites, starts the daemon,
 * configures the device, addresses, MTU and routes, and returns the policy-rule records it added.
 * takeDown takes those records, removes their rules and the interface, and waits for the daemon's
 * socket to go. A failure at any step of bringUp takes down what was built before the failure is
 * passed on.
 */
#include "real_tunnel.h"

#include "host_failure.h"
#include "kv_file.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QThread>

#include <algorithm>

#include <unistd.h>

namespace vexo::host {

namespace {

// The table for default routes, also used as the firewall mark, when the configuration sets no
// fwMark.
constexpr quint32 kDefaultRouteTable = 51820;

QString family(bool ipv6)
{
    return ipv6 ? QStringLiteral("-6") : QStringLiteral("-4");
}

} // namespace

RealTunnel::RealTunnel(QString interfaceName, QString netns, QString logFile)
    : m_interface(std::move(interfaceName)), m_netns(std::move(netns)), m_logFile(std::move(logFile))
{
}

ProcessOutput RealTunnel::ip(const QStringList &arguments) const
{
    QStringList full;
    // "ip -n <netns>" runs the ip command against that namespace; with no namespace the host's own
    // is used.
    if (!m_netns.isEmpty())
        full << QStringLiteral("-n") << m_netns;
    return runProgram(QStringLiteral("ip"), full + arguments);
}

ProcessOutput RealTunnel::inNamespace(const QString &program, const QStringList &arguments, const QByteArray &input,
                                      const QString &outputFile) const
{
    if (m_netns.isEmpty())
        return runProgram(program, arguments, input, outputFile);
    // Other programs run inside the namespace through "ip netns exec", so wg and the daemon see
    // only its interfaces.
    return runProgram(QStringLiteral("ip"), QStringList{QStringLiteral("netns"), QStringLiteral("exec"), m_netns, program} + arguments,
                      input, outputFile);
}

void RealTunnel::require(const ProcessOutput &output, const QString &step) const
{
    if (!output.succeeded())
        throw HostFailure(QStringLiteral("%1 failed: %2").arg(step, output.failureText()));
}

void RealTunnel::checkPrerequisites() const
{
    if (geteuid() != 0)
        throw HostFailure(QStringLiteral("A real tunnel needs root rights"));
    if (!QFile::exists(QStringLiteral("/dev/net/tun")))
        throw HostFailure(QStringLiteral("A real tunnel needs /dev/net/tun"));
    if (!m_netns.isEmpty() && !QFile::exists(QStringLiteral("/run/netns/") + m_netns))
        throw HostFailure(QStringLiteral("The network namespace %1 does not exist").arg(m_netns));
    // Linux interface names hold at most 15 characters plus the terminating null.
    if (m_interface.size() > 15)
        throw HostFailure(QStringLiteral("The interface name %1 is longer than 15 characters").arg(m_interface));
}

QStringList RealTunnel::bringUp(const WireGuardConfig &config) const
{
    checkPrerequisites();
    removeFile(m_logFile); // one tunnel's log at a time
    // wireguard-go detaches once the interface exists; its log goes to a file so that the
    // daemon holds none of our pipes.
    require(inNamespace(QStringLiteral("wireguard-go"), {m_interface}, {}, m_logFile),
            QStringLiteral("Starting wireguard-go for %1").arg(m_interface));

    // Collects the policy-rule records as they are added, so a failure midway takes down exactly
    // those rules.
    QStringList rules;
    try {
        require(inNamespace(QStringLiteral("wg"), {QStringLiteral("setconf"), m_interface, QStringLiteral("/dev/stdin")},
                            config.deviceConfig),
                QStringLiteral("Configuring the WireGuard device"));
        for (const QString &address : config.addresses) {
            const bool ipv6 = address.contains(QLatin1Char(':'));
            require(ip({family(ipv6), QStringLiteral("address"), QStringLiteral("add"), address, QStringLiteral("dev"), m_interface}),
                    QStringLiteral("Adding the address %1").arg(address));
        }
        if (config.mtu) {
            require(ip({QStringLiteral("link"), QStringLiteral("set"), QStringLiteral("mtu"), QString::number(*config.mtu),
                        QStringLiteral("dev"), m_interface}),
                    QStringLiteral("Setting the MTU"));
        }
        require(ip({QStringLiteral("link"), QStringLiteral("set"), QStringLiteral("up"), QStringLiteral("dev"), m_interface}),
                QStringLiteral("Bringing %1 up").arg(m_interface));

        // With table "off" no routes are added at all. An empty table means the main table plus
        // separate handling of default routes, and any other value sends every route, default ones
        // included, to that table.
        if (config.table != QLatin1String("off")) {
            // Narrow networks first, as the kernel prefers them anyway; keeps the order stable.
            QList<IpNetwork> networks;
            for (const QString &text : config.allowedIps)
                networks.append(*parseIpNetwork(text, true));
            std::stable_sort(networks.begin(), networks.end(),
                             [](const IpNetwork &a, const IpNetwork &b) { return a.prefixLength > b.prefixLength; });
            bool markSet = config.fwMark.has_value();
            const quint32 table = config.fwMark.value_or(kDefaultRouteTable);
            for (const IpNetwork &network : networks) {
                if (network.prefixLength == 0 && config.table.isEmpty()) {
                    addDefaultRoute(network.ipv6, table, !markSet, rules);
                    markSet = true;
                    continue;
                }
                QStringList args{family(network.ipv6), QStringLiteral("route"), QStringLiteral("replace"), network.text(),
                                 QStringLiteral("dev"), m_interface};
                if (!config.table.isEmpty())
                    args << QStringLiteral("table") << config.table;
                require(ip(args), QStringLiteral("Adding the route %1").arg(network.text()));
            }
        }
    } catch (const HostFailure &) {
        // Removes the rules recorded so far and the interface, then rethrows the original failure.
        takeDown(rules);
        throw;
    }
    return rules;
}

// A default route through the tunnel would also carry the tunnel's own packets to its
// endpoint. So it goes to its own table, taken by every packet that does not carry the
// tunnel's mark, while the main table still serves everything but its default route.
void RealTunnel::addDefaultRoute(bool ipv6, quint32 table, bool setMark, QStringList &rules) const
{
    const QString tableText = QString::number(table);
    if (setMark) {
        require(inNamespace(QStringLiteral("wg"), {QStringLiteral("set"), m_interface, QStringLiteral("fwmark"), tableText}),
                QStringLiteral("Setting the firewall mark"));
    }
    require(ip({family(ipv6), QStringLiteral("route"), QStringLiteral("replace"),
                ipv6 ? QStringLiteral("::/0") : QStringLiteral("0.0.0.0/0"), QStringLiteral("dev"), m_interface,
                QStringLiteral("table"), tableText}),
            QStringLiteral("Adding the default route"));
    // Recorded before the rules are added, so a failure in either rule still gets both removed by
    // takeDown.
    rules.append((ipv6 ? QStringLiteral("6:") : QStringLiteral("4:")) + tableText);
    require(ip({family(ipv6), QStringLiteral("rule"), QStringLiteral("add"), QStringLiteral("not"), QStringLiteral("fwmark"),
                tableText, QStringLiteral("table"), tableText}),
            QStringLiteral("Adding the routing rule"));
    require(ip({family(ipv6), QStringLiteral("rule"), QStringLiteral("add"), QStringLiteral("table"), QStringLiteral("main"),
                QStringLiteral("suppress_prefixlength"), QStringLiteral("0")}),
            QStringLiteral("Adding the routing rule"));
    if (!ipv6) {
        // Replies must pass the reverse path check although they come in marked.
        require(inNamespace(QStringLiteral("sysctl"), {QStringLiteral("-q"), QStringLiteral("net.ipv4.conf.all.src_valid_mark=1")}),
                QStringLiteral("Setting src_valid_mark"));
    }
}

void RealTunnel::takeDown(const QStringList &policyRules) const
{
    for (const QString &rule : policyRules) {
        const QStringList parts = rule.split(QLatin1Char(':'));
        if (parts.size() != 2)
            continue;
        // "4:51820" gives the family flag "-4" and table "51820"; records not in this two-part
        // form are skipped.
        const QString fam = QLatin1Char('-') + parts.at(0);
        // Best effort: a rule already gone is what we want.
        ip({fam, QStringLiteral("rule"), QStringLiteral("delete"), QStringLiteral("table"), parts.at(1)});
        ip({fam, QStringLiteral("rule"), QStringLiteral("delete"), QStringLiteral("table"), QStringLiteral("main"),
            QStringLiteral("suppress_prefixlength"), QStringLiteral("0")});
    }
    // The interface is deleted only if it is there, so takeDown also works after a failed start or
    // a second call; a failed delete throws, unlike the rule deletes.
    if (exists()) {
        require(ip({QStringLiteral("link"), QStringLiteral("delete"), QStringLiteral("dev"), m_interface}),
                QStringLiteral("Removing %1").arg(m_interface));
    }
    waitForSocketGone();
}

// wireguard-go removes its control socket as it exits; a new one for the same name must not
// find the old one still answering.
void RealTunnel::waitForSocketGone() const
{
    const QString socket = QStringLiteral("/var/run/wireguard/%1.sock").arg(m_interface);
    // Polls every 20 ms for at most 5 seconds, then returns without an error whether or not the
    // socket is gone.
    QDeadlineTimer deadline(5000);
    while (QFile::exists(socket) && !deadline.hasExpired())
        QThread::msleep(20);
}

bool RealTunnel::exists() const
{
    // Any failure of ip, a missing link included, counts as absent.
    return ip({QStringLiteral("link"), QStringLiteral("show"), QStringLiteral("dev"), m_interface}).succeeded();
}

bool RealTunnel::isUp() const
{
    const ProcessOutput output = ip({QStringLiteral("-o"), QStringLiteral("link"), QStringLiteral("show"), QStringLiteral("dev"), m_interface});
    if (!output.succeeded())
        return false;
    // "3: vexo_vpn: <POINTOPOINT,NOARP,UP,LOWER_UP> mtu 1420 ..."
    const QByteArray text = output.standardOutput;
    const qsizetype open = text.indexOf('<');
    const qsizetype close = text.indexOf('>', open);
    if (open < 0 || close < 0)
        return false;
    // The flags between '<' and '>' are split on commas and UP must be one whole item, so LOWER_UP
    // alone does not count.
    return text.mid(open + 1, close - open - 1).split(',').contains("UP");
}

} // namespace vexo::host
