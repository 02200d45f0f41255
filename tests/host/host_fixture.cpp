/*
 * Runs the host programs as child processes in a controlled environment and turns their printed
 * results into simple readings. The constructor creates a temporary folder, puts the build's
 * program folder first on PATH and names the state folder in VEXO_HOST_STATE_DIR. Every call then
 * goes through run, which uses that environment. The task and service queries issue the same
 * PowerShell and sc.exe commands as the client and return trimmed printed text, or a marker when
 * the query fails. runnerPid and writeConfig read and write files under the temporary folder
 * directly.
 */
#include "host_fixture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QUrl>

// m_dir is declared first among the members, so the folder exists before the state and
// configuration paths are built from it.
HostFixture::HostFixture()
    : m_binDir(qEnvironmentVariable("VEXO_HOST_BIN_DIR")),
      m_stateDir(m_dir.filePath(QStringLiteral("state"))),
      m_configPath(m_dir.filePath(QStringLiteral("ProgramData/VEXO VPN/vexo_vpn.conf"))),
      m_environment(QProcessEnvironment::systemEnvironment())
{
    // The folder is prepended with ':' so the host programs shadow any real ones, and a bare name
    // such as wireguard.exe is found on PATH.
    m_environment.insert(QStringLiteral("PATH"), m_binDir + QLatin1Char(':') + m_environment.value(QStringLiteral("PATH")));
    m_environment.insert(QStringLiteral("VEXO_HOST_STATE_DIR"), m_stateDir);
    m_environment.remove(QStringLiteral("VEXO_HOST_MODE"));
    m_environment.remove(QStringLiteral("VEXO_HOST_NETNS"));
}

HostFixture::Run HostFixture::run(const QString &program, const QStringList &arguments) const
{
    QProcess process;
    process.setProcessEnvironment(m_environment);
    // A null standard input gives end of file to any program that reads it, instead of leaving it
    // waiting for input.
    process.setStandardInputFile(QProcess::nullDevice());
    process.start(m_binDir + QLatin1Char('/') + program, arguments);
    Run result;
    // There is no time limit. On a failed start, exitCode stays -1 and err holds Qt's message; a
    // crashed program also reads as -1.
    if (!process.waitForStarted(-1)) {
        result.err = process.errorString();
        return result;
    }
    process.waitForFinished(-1);
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.out = QString::fromLocal8Bit(process.readAllStandardOutput());
    result.err = QString::fromLocal8Bit(process.readAllStandardError());
    return result;
}

HostFixture::Run HostFixture::powershell(const QString &command) const
{
    return run(QStringLiteral("powershell.exe"),
               {QStringLiteral("-NoProfile"), QStringLiteral("-ExecutionPolicy"), QStringLiteral("Bypass"), QStringLiteral("-Command"), command});
}

HostFixture::Run HostFixture::setup(const QStringList &arguments) const
{
    return run(QStringLiteral("vexo-host-setup"), QStringList{QStringLiteral("--state"), m_stateDir} + arguments);
}

static QString escaped(const QString &text)
{
    // Doubles single quotes for a PowerShell single-quoted string: Bob's Task becomes Bob''s Task.
    return QString(text).replace(QLatin1Char('\''), QStringLiteral("''"));
}

QString HostFixture::taskState(const QString &task) const
{
    const Run result = powershell(QStringLiteral("(Get-ScheduledTask -TaskName '%1').State").arg(escaped(task)));
    // trimmed() drops the trailing CR LF, and an empty string marks a failed query.
    return result.exitCode == 0 ? result.out.trimmed() : QString();
}

QString HostFixture::lastTaskResult(const QString &task) const
{
    const Run result = powershell(QStringLiteral("(Get-ScheduledTaskInfo -TaskName '%1').LastTaskResult").arg(escaped(task)));
    return result.exitCode == 0 ? result.out.trimmed() : QString();
}

QString HostFixture::lastRunTime(const QString &task) const
{
    const Run result = powershell(QStringLiteral("(Get-ScheduledTaskInfo -TaskName '%1').LastRunTime.ToFileTimeUtc()").arg(escaped(task)));
    return result.exitCode == 0 ? result.out.trimmed() : QString();
}

QString HostFixture::serviceState(const QString &service) const
{
    const Run result = run(QStringLiteral("sc.exe"), {QStringLiteral("query"), service});
    if (result.exitCode != 0)
        return QStringLiteral("none");
    // Takes the word after the state number: "STATE : 4 RUNNING" gives RUNNING. Output without
    // such a line gives "unreadable".
    static const QRegularExpression stateLine(QStringLiteral("STATE\\s+:\\s+\\d+\\s+(\\w+)"));
    const auto match = stateLine.match(result.out);
    return match.hasMatch() ? match.captured(1) : QStringLiteral("unreadable");
}

QString HostFixture::runnerPid(const QString &task) const
{
    // The task folder is the lower-cased, percent-encoded name, so "VEXO VPN Install Tunnel"
    // becomes vexo%20vpn%20install%20tunnel. A missing pid file gives an empty string.
    QFile file(m_stateDir + QStringLiteral("/tasks/") + QString::fromLatin1(QUrl::toPercentEncoding(task.toLower()))
               + QStringLiteral("/pid"));
    return file.open(QIODevice::ReadOnly) ? QString::fromLatin1(file.readAll()).trimmed() : QString();
}

void HostFixture::writeConfig(const QByteArray &text, const QString &path) const
{
    // An empty path means configPath. The parent folder, such as ProgramData/VEXO VPN, is made
    // first, and the file is then limited to owner read and write.
    const QString target = path.isEmpty() ? m_configPath : path;
    QDir().mkpath(QFileInfo(target).absolutePath());
    QFile file(target);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(text);
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

QString HostFixture::randomKey()
{
    QByteArray bytes(32, Qt::Uninitialized);
    // Eight 32-bit words fill the 32 bytes, and Base64 of 32 bytes is 44 characters ending in one
    // '='.
    QRandomGenerator::global()->fillRange(reinterpret_cast<quint32 *>(bytes.data()), 8);
    return QString::fromLatin1(bytes.toBase64());
}

QByteArray HostFixture::sampleConfig(const QString &privateKey)
{
    // A given private key is used as is; the peer's public key is always fresh.
    return QStringLiteral("[Interface]\n"
                          "PrivateKey = %1\n"
                          "Address = 10.8.0.2/32\n"
                          "DNS = 10.8.0.1\n"
                          "\n"
                          "[Peer]\n"
                          "PublicKey = %2\n"
                          "AllowedIPs = 0.0.0.0/0, ::/0\n"
                          "Endpoint = 127.0.0.1:51820\n"
                          "PersistentKeepalive = 25\n")
        .arg(privateKey.isEmpty() ? randomKey() : privateKey, randomKey())
        .toUtf8();
}
