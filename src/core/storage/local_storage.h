#pragma once

// The user's plain preferences: interface language, automatic reconnection and start at sign-in.

#include <QSettings>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>

namespace vexo {

class LocalStorage {
public:
    static constexpr const char *languageKey = "preferred_language";
    static constexpr const char *autoReconnectKey = "auto_reconnect";
    static constexpr const char *launchAtStartupKey = "launch_at_startup";

    // Where the preferences live by default: the user's native settings store of the
    // organisation and application below (the registry on Windows, a file elsewhere).
    static constexpr const char *organizationName = "VEXO VPN";
    static constexpr const char *applicationName = "VEXO VPN";

    using StoreFactory = std::function<std::unique_ptr<QSettings>()>;

    LocalStorage();
    // Opens the store through `openStore` at every operation (tests point it at a file).
    explicit LocalStorage(StoreFactory openStore);

    // Each read fails with StorageFailure when the store cannot be read, and with
    // TypeConversionError when the key holds a value of another kind.
    QCoro::Task<QString> readLanguage() const;          // "zh" when absent
    QCoro::Task<bool> readAutoReconnect() const;        // true when absent
    QCoro::Task<bool> readLaunchAtStartup() const;      // false when absent

    // Each save fails with StorageFailure when the store cannot be written.
    QCoro::Task<void> saveLanguage(QString code) const;
    QCoro::Task<void> saveAutoReconnect(bool enabled) const;
    QCoro::Task<void> saveLaunchAtStartup(bool enabled) const;

private:
    QString readText(const char *key, const QString &absent) const;
    bool readFlag(const char *key, bool absent) const;
    void write(const char *key, const QVariant &value) const;

    StoreFactory m_openStore;
};

} // namespace vexo
