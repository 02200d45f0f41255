#pragma once

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

// A fresh host state folder and the host programs on PATH, for tests that run them as the
// client does: as real processes.
class HostFixture {
public:
    struct Run {
        int exitCode = -1;
        QString out;
        QString err;
    };

    HostFixture();

    bool isValid() const { return m_dir.isValid(); }
    QString path(const QString &relative) const { return m_dir.filePath(relative); }
    const QString &binDir() const { return m_binDir; }
    const QString &stateDir() const { return m_stateDir; }
    // Where the installed tasks read the tunnel configuration: with a space in the path, like
    // the Windows one.
    const QString &configPath() const { return m_configPath; }
    QProcessEnvironment &environment() { return m_environment; }

    // Runs one of the host programs by name from the build folder.
    Run run(const QString &program, const QStringList &arguments) const;
    // powershell.exe with the client's fixed prefix and this command text.
    Run powershell(const QString &command) const;
    Run setup(const QStringList &arguments) const;

    QString taskState(const QString &task) const;    // empty when the query failed
    QString lastTaskResult(const QString &task) const; // as printed
    QString lastRunTime(const QString &task) const;    // the FILETIME number, as printed
    QString serviceState(const QString &service) const; // "none", or the state word of sc.exe
    QString runnerPid(const QString &task) const;

    void writeConfig(const QByteArray &text, const QString &path = {}) const;

    // A valid tunnel configuration with fresh random keys.
    static QByteArray sampleConfig(const QString &privateKey = {});
    static QString randomKey();

private:
    QTemporaryDir m_dir;
    QString m_binDir;
    QString m_stateDir;
    QString m_configPath;
    QProcessEnvironment m_environment;
};

inline const QString kInstallTask = QStringLiteral("VEXO VPN Install Tunnel");
inline const QString kUninstallTask = QStringLiteral("VEXO VPN Uninstall Tunnel");
inline const QString kService = QStringLiteral("WireGuardTunnel$vexo_vpn");
