// Automatic reconnection follows the setting, and counts as on until the settings are loaded.

#include "fake_timer_source.h"
#include "task_wait.h"

#include "core/storage/local_storage.h"
#include "features/settings/providers/settings_provider.h"
#include "features/vpn/providers/vpn_provider.h"

#include <QDir>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

using namespace vexo;

// Each test builds its own Registry on a FakeTimerSource and reads autoReconnectEnabledProvider,
// whose value comes from the async state of settingsProvider: with data it is the stored flag, and
// while loading or after an error it is true.
class AutoReconnectSettingTest : public QObject {
    Q_OBJECT

private:
    // Recreated before every test function by init, so settings written by one test never reach
    // the next.
    std::unique_ptr<QTemporaryDir> m_dir;

    // Writes into the same QSettings location that LocalStorage reads, before any Registry exists,
    // so the value is already there when settingsProvider loads.
    void store(const QString &key, const QVariant &value)
    {
        QSettings(QSettings::NativeFormat, QSettings::UserScope, QString::fromLatin1(LocalStorage::organizationName),
                  QString::fromLatin1(LocalStorage::applicationName))
            .setValue(key, value);
    }

private Q_SLOTS:
    void init()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        // Redirects native user-scope settings into the temporary directory; this has to happen
        // before any QSettings object is used in the test.
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, m_dir->filePath(QStringLiteral("preferences")));
        // Also points XDG_CONFIG_HOME into the temporary directory, for code that finds its
        // configuration through the environment rather than QSettings::setPath.
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_dir->filePath(QStringLiteral("config"))));
    }

    void followsTheSettingAndItsChanges()
    {
        Registry registry(std::make_shared<FakeTimerSource>());
        // QTRY_VERIFY runs the event loop until the async load has data; reading the flag earlier
        // would see the loading state, which gives true whatever is stored.
        QTRY_VERIFY(registry.read(settingsProvider).isData());
        QCOMPARE(registry.read(autoReconnectEnabledProvider), true); // the default
        // Waiting for the save task makes sure the settings state has changed before the next
        // read.
        waitForTask(registry.holder(settingsProvider).setAutoReconnect(false));
        QCOMPARE(registry.read(autoReconnectEnabledProvider), false);
        waitForTask(registry.holder(settingsProvider).setAutoReconnect(true));
        QCOMPARE(registry.read(autoReconnectEnabledProvider), true);
    }

    void storedOffIsOff()
    {
        store(QStringLiteral("auto_reconnect"), false);
        Registry registry(std::make_shared<FakeTimerSource>());
        QTRY_VERIFY(registry.read(settingsProvider).isData());
        QCOMPARE(registry.read(autoReconnectEnabledProvider), false);
    }

    void onWhileReloading()
    {
        store(QStringLiteral("auto_reconnect"), false);
        Registry registry(std::make_shared<FakeTimerSource>());
        QTRY_VERIFY(registry.read(settingsProvider).isData());
        QCOMPARE(registry.read(autoReconnectEnabledProvider), false);
        // Forcing the holder back to loading without touching storage shows that the flag is
        // recomputed from the state: a stored false reads as true again.
        registry.holder(settingsProvider).setState(AsyncValue<SettingsStatePtr>::loading());
        QCOMPARE(registry.read(autoReconnectEnabledProvider), true);
    }

    void onWhenTheSettingsFailedToLoad()
    {
        // A string where a boolean is expected makes the settings load end in an error instead of
        // falling back to a default.
        store(QStringLiteral("auto_reconnect"), QStringLiteral("sometimes")); // not a flag
        Registry registry(std::make_shared<FakeTimerSource>());
        QTRY_VERIFY(registry.read(settingsProvider).isError());
        QCOMPARE(registry.read(autoReconnectEnabledProvider), true);
    }
};

QTEST_GUILESS_MAIN(AutoReconnectSettingTest)
#include "auto_reconnect_setting_test.moc"
