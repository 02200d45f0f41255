#pragma once

#include "process_runner.h"
#include "wireguard_config.h"

#include <QString>
#include <QStringList>

namespace vexo::host {

// A real userspace WireGuard interface: wireguard-go makes it, wg configures the device, ip
// gives it its addresses and routes. Optionally inside a named network namespace.
class RealTunnel {
public:
    RealTunnel(QString interfaceName, QString netns, QString logFile);

    // Brings the interface up; on failure takes down what was made and raises HostFailure.
    // Gives the policy rules it added ("4:<table>", "6:<table>") for takeDown.
    QStringList bringUp(const WireGuardConfig &config) const;
    // Removes the interface (which ends its wireguard-go) and the given policy rules.
    void takeDown(const QStringList &policyRules) const;

    bool exists() const;
    bool isUp() const;

private:
    ProcessOutput ip(const QStringList &arguments) const;
    ProcessOutput inNamespace(const QString &program, const QStringList &arguments, const QByteArray &input = {},
                              const QString &outputFile = {}) const;
    void require(const ProcessOutput &output, const QString &step) const;
    void checkPrerequisites() const;
    void addDefaultRoute(bool ipv6, quint32 table, bool setMark, QStringList &rules) const;
    void waitForSocketGone() const;

    QString m_interface;
    QString m_netns;
    QString m_logFile;
};

} // namespace vexo::host
