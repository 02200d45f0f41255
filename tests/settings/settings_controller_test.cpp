/*
 * Tests the settings provider and its SettingsController inside a Registry driven by
 * FakeTimerSource. QSettings user paths, XDG_CONFIG_HOME and the sign-in start registration file
 * are all redirected into a temporary folder per test. Each test writes or blocks the native
 * preferences file, reads the provider's AsyncValue through loadedState, calls setters, and checks
 * the state, the stored text and the registration. The Registry is built lazily after init has set
 * the paths, and cleanup destroys it before the folder. Retries of failed loads run only when a
 * test fires the fake timers.
 */
#include "core/desktop/file_current_user_registry.h"
#include "core/desktop/sign_in_start_registration.h"
#include "core/error/app_exception.h"
#include "features/settings/providers/settings_provider.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include "fake_timer_source.h"
#include "task_wait.h"

using namespace vexo;

namespace {

// The executable path handed to the registration setup in init; it contains a space.
const QString executable = QStringLiteral("/opt/VEXO VPN/vexo-vpn");

} // namespace

// The settings through the real providers, on preferences and a registration stand-in that live
// in a folder of the test's own.
class SettingsControllerTest : public QObject {
    Q_OBJECT

private:
    // Recreated in init for each test, so each one starts with no preferences file.
    std::unique_ptr<QTemporaryDir> m_dir;
    std::shared_ptr<FakeTimerSource> m_timers;
    // Built on first use by registry() and reset in cleanup, so no provider state carries over
    // between tests.
    std::unique_ptr<Registry> m_registry;

    static QString preferencesFile()
    {
        // Asks QSettings where the native user-scope file for the store's organization and
        // application names lies; after init's setPath calls this lies inside the temporary
        // folder.
        return QSettings(QSettings::NativeFormat, QSettings::UserScope, QString::fromLatin1(LocalStorage::organizationName),
                         QString::fromLatin1(LocalStorage::applicationName))
            .fileName();
    }

    static void writePreferences(const QByteArray &contents)
    {
        // The parent folder may not exist yet in a fresh temporary folder.
        QVERIFY(QDir().mkpath(QFileInfo(preferencesFile()).absolutePath()));
        QFile file(preferencesFile());
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(contents);
    }

    Registry &registry()
    {
        // Built lazily so a test can prepare the preferences file before the provider is first
        // read.
        if (!m_registry)
            m_registry = std::make_unique<Registry>(m_timers);
        return *m_registry;
    }

    AsyncValue<SettingsStatePtr> settings() { return registry().read(settingsProvider); }
    SettingsController &controller() { return registry().holder(settingsProvider); }

    static void verifyState(const SettingsStatePtr &state, const QString &language, bool autoReconnect,
                            bool launchAtStartup)
    {
        QVERIFY(state);
        QCOMPARE(state->locale.languageCode, language);
        QCOMPARE(state->autoReconnect, autoReconnect);
        QCOMPARE(state->launchAtStartup, launchAtStartup);
    }

    SettingsStatePtr loadedState()
    {
        const auto state = settings();
        // The warning names the failure, because any state that is not data gives nullptr, and
        // verifyState or the caller's check then only sees a null.
        if (!state.isData())
            qWarning("settings are not loaded: %s", qPrintable(failureText(state.error())));
        return state.dataValue().value_or(nullptr);
    }

    static QString stored(const char *key)
    {
        // Reads the file directly, not through LocalStorage; an absent key gives an empty string.
        return QSettings(preferencesFile(), QSettings::NativeFormat).value(QLatin1String(key)).toString();
    }

    static bool registrationPresent()
    {
        FileCurrentUserRegistry hive;
        std::unique_ptr<RegistryKey> key;
        // Any error opening the run key counts as no registration.
        if (hive.openKey(SignInStartRegistrar::runKey, key) != win32::errorSuccess)
            return false;
        // Present only when a value exists under the name that init passes to the registration
        // setup.
        return key->getValue(u"VEXO VPN", nullptr) == win32::errorSuccess;
    }

private slots:
    void init()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        QVERIFY(m_dir->isValid());
        // Never the user's own preferences or registration.
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, m_dir->filePath("preferences"));
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, m_dir->filePath("preferences"));
        // The config folder is redirected too, and the check below fails the test if the
        // preferences file would still land outside the temporary folder.
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_dir->filePath("config")));
        QVERIFY(preferencesFile().startsWith(m_dir->path()));
        SignInStartRegistration::instance().setup(QStringLiteral("VEXO VPN"), executable);
        // A new fake timer source per test, so pending and delays start empty.
        m_timers = std::make_shared<FakeTimerSource>();
    }

    void cleanup()
    {
        // The registry is reset first, while the folder that its stores use still exists.
        m_registry.reset();
        m_dir.reset();
    }

    void firstStartGivesDefaults()
    {
        verifyState(loadedState(), "zh", true, false);
        // Loading defaults writes no file.
        QVERIFY(!QFile::exists(preferencesFile()));
    }

    void storedValuesAreLoadedAsStored_data()
    {
        QTest::addColumn<QByteArray>("contents");
        QTest::addColumn<QString>("language");
        QTest::addColumn<bool>("autoReconnect");
        QTest::addColumn<bool>("launchAtStartup");
        QTest::newRow("all set") << QByteArray("[General]\npreferred_language=en\nauto_reconnect=false\nlaunch_at_startup=true\n")
                                 << "en" << false << true;
        QTest::newRow("unsupported language") << QByteArray("[General]\npreferred_language=fr\n") << "fr" << true << false;
        // Stored language codes load unchanged, even unsupported or deprecated ones, and the
        // country stays empty.
        QTest::newRow("deprecated code kept") << QByteArray("[General]\npreferred_language=iw\n") << "iw" << true << false;
    }

    void storedValuesAreLoadedAsStored()
    {
        QFETCH(QByteArray, contents);
        QFETCH(QString, language);
        QFETCH(bool, autoReconnect);
        QFETCH(bool, launchAtStartup);
        writePreferences(contents);
        const auto state = loadedState();
        verifyState(state, language, autoReconnect, launchAtStartup);
        QVERIFY(state->locale.countryCode.isEmpty());
    }

    void setLocaleStoresCanonicalCodeAndKeepsLocale_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("country");
        QTest::addColumn<QString>("stored");
        QTest::newRow("en") << "en" << "" << "en";
        QTest::newRow("zh") << "zh" << "" << "zh";
        // Deprecated or alternate codes are stored in canonical form, e.g. iw as he, while the
        // state keeps the locale exactly as passed, country included.
        QTest::newRow("iw") << "iw" << "" << "he";
        QTest::newRow("in") << "in" << "" << "id";
        QTest::newRow("three-letter") << "tdu" << "" << "dtp";
        QTest::newRow("country dropped from store") << "zh" << "TW" << "zh";
    }

    void setLocaleStoresCanonicalCodeAndKeepsLocale()
    {
        QFETCH(QString, language);
        QFETCH(QString, country);
        QFETCH(QString, stored);
        // Waits for the first load, so the setter works on loaded state.
        QVERIFY(loadedState());
        const LanguageLocale locale(language, country);
        waitForTask(controller().setLocale(locale));
        QCOMPARE(this->stored(LocalStorage::languageKey), stored);
        const auto state = loadedState();
        QCOMPARE(state->locale.languageCode, language);
        QCOMPARE(state->locale.countryCode, country);
        QCOMPARE(state->autoReconnect, true);
        QCOMPARE(state->launchAtStartup, false);
    }

    // Setters change one field of the loaded state and store only that one.
    void settersChangeOneField()
    {
        writePreferences("[General]\npreferred_language=en\n");
        QVERIFY(loadedState());
        waitForTask(controller().setAutoReconnect(false));
        // The language en from the file survives; launch at startup keeps its default.
        verifyState(loadedState(), "en", false, false);
        QCOMPARE(stored(LocalStorage::autoReconnectKey), QStringLiteral("false"));
        // launch_at_startup is never written, since only the changed field is saved.
        QCOMPARE(stored(LocalStorage::launchAtStartupKey), QString());
    }

    // A new state is always a change, also with the same values: listeners hear each one.
    void eachSetIsAnnounced()
    {
        QVERIFY(loadedState());
        int changes = 0;
        ScreenRef screen(registry(), [] {});
        screen.listen(settingsProvider, [&](const AsyncValue<SettingsStatePtr> &, const AsyncValue<SettingsStatePtr> &) {
            ++changes;
        });
        waitForTask(controller().setAutoReconnect(true));
        waitForTask(controller().setAutoReconnect(true));
        // Two sets of the same value count as two changes.
        QCOMPARE(changes, 2);
    }

    void setterOnFailedStateBuildsOnDefaults()
    {
        // maybe is not a boolean, so the load ends in an error.
        writePreferences("[General]\npreferred_language=en\nauto_reconnect=maybe\nlaunch_at_startup=true\n");
        QVERIFY(settings().isError());
        waitForTask(controller().setAutoReconnect(false));
        // The new state starts from defaults, not from the file: language stays zh although en is
        // stored, and only auto reconnect takes the new value.
        verifyState(loadedState(), "zh", false, false);
        QCOMPARE(stored(LocalStorage::autoReconnectKey), QStringLiteral("false"));
        // The other keys already in the file are left as they were.
        QCOMPARE(stored(LocalStorage::languageKey), QStringLiteral("en"));
    }

    void setterWhileLoadingBuildsOnDefaults()
    {
        // A store that cannot be read keeps the settings loading while retries are pending.
        QVERIFY(QDir().mkpath(preferencesFile()));
        // A directory at the file path keeps the load in the loading state with a retry pending.
        QVERIFY(settings().isLoading());
        // The file becomes readable before the setter runs, yet the result is defaults plus the
        // new flag, not the file's en and false.
        QVERIFY(QDir().rmdir(preferencesFile()));
        writePreferences("[General]\npreferred_language=en\nauto_reconnect=false\n");
        waitForTask(controller().setLaunchAtStartup(true));
        verifyState(loadedState(), "zh", true, true);
    }

    void failedLoadIsRetriedOnlyWhenOperational_data()
    {
        QTest::addColumn<bool>("unreadable");
        QTest::addColumn<QByteArray>("contents");
        QTest::newRow("flag of another kind") << false << QByteArray("[General]\nlaunch_at_startup=1\n");
        QTest::newRow("language of another kind") << false << QByteArray("[General]\npreferred_language=en, zh\n");
        QTest::newRow("store unreadable") << true << QByteArray();
    }

    void failedLoadIsRetriedOnlyWhenOperational()
    {
        QFETCH(bool, unreadable);
        QFETCH(QByteArray, contents);
        if (unreadable)
            QVERIFY(QDir().mkpath(preferencesFile()));
        else
            writePreferences(contents);

        const auto state = settings();
        QVERIFY(state.hasError());
        if (!unreadable) {
            // A defect: error at once, nothing scheduled.
            QVERIFY(state.isError());
            // A value of another kind is a defect: the error shows at once as TypeConversionError,
            // and no retry timer starts.
            QVERIFY_THROWS_EXCEPTION(TypeConversionError, std::rethrow_exception(state.error()));
            QVERIFY(m_timers->pending.empty());
            return;
        }
        // An unreadable store keeps the value loading with the error attached and schedules one
        // retry after 200 ms.
        QVERIFY(state.isLoading());
        QVERIFY_THROWS_EXCEPTION(StorageFailure, std::rethrow_exception(state.error()));
        QCOMPARE(m_timers->pending.size(), size_t(1));
        QCOMPARE(m_timers->delays.front(), std::chrono::milliseconds(200));

        // Once the store can be read, the retry loads it.
        QVERIFY(QDir().rmdir(preferencesFile()));
        writePreferences("[General]\npreferred_language=en\n");
        // Firing the pending retry loads the now readable file.
        m_timers->fireAll();
        verifyState(loadedState(), "en", true, false);
    }

    void launchAtStartupSwitchesRegistration()
    {
        QVERIFY(loadedState());
        waitForTask(controller().setLaunchAtStartup(true));
        QCOMPARE(stored(LocalStorage::launchAtStartupKey), QStringLiteral("true"));
        // Turning the flag on stores it and adds the registration; turning it off stores false and
        // removes the registration again.
        QVERIFY(registrationPresent());
        verifyState(loadedState(), "zh", true, true);

        waitForTask(controller().setLaunchAtStartup(false));
        QCOMPARE(stored(LocalStorage::launchAtStartupKey), QStringLiteral("false"));
        QVERIFY(!registrationPresent());
        verifyState(loadedState(), "zh", true, false);
    }

    // The flag is stored before the registration is switched; when that fails, the state stays.
    void failingRegistrationKeepsStoredFlagAndState()
    {
        const auto before = loadedState();
        QVERIFY(before);
        // The registration stand-in's file cannot be opened.
        const QString hive = FileCurrentUserRegistry().filePath();
        QVERIFY(hive.startsWith(m_dir->path()));
        // A directory at the registration file's path makes opening it fail.
        QVERIFY(QDir().mkpath(hive));

        try {
            waitForTask(controller().setLaunchAtStartup(true));
            QFAIL("no failure");
        } catch (const RegistryFailure &failure) {
            // The registry failure reaches the caller with its HRESULT, after the flag has already
            // been stored.
            QCOMPARE(failure.hresult(), 0x80070005u);
        }
        QCOMPARE(stored(LocalStorage::launchAtStartupKey), QStringLiteral("true"));
        // The state compares equal to the one before the call, so a failed registration publishes
        // no new state.
        QCOMPARE(loadedState(), before);
    }

    // The preferences cannot be written: the new value is in force for the rest of the run, and
    // the caller hears why it was not saved.
    void aValueThatCannotBeStoredIsStillInForce_data()
    {
        QTest::addColumn<QString>("setting");
        QTest::newRow("language") << "language";
        QTest::newRow("auto reconnect") << "autoReconnect";
        QTest::newRow("launch at startup") << "launchAtStartup";
    }

    void aValueThatCannotBeStoredIsStillInForce()
    {
        QFETCH(QString, setting);
        QVERIFY(loadedState());
        // Blocking the file after the first load makes every save fail.
        QVERIFY(QDir().mkpath(preferencesFile()));

        QCoro::Task<void> change = setting == "language" ? controller().setLocale(LanguageLocale(QStringLiteral("en")))
            : setting == "autoReconnect"                 ? controller().setAutoReconnect(false)
                                                         : controller().setLaunchAtStartup(true);
        try {
            waitForTask(std::move(change));
            QFAIL("the failed write was not reported");
        } catch (const StorageFailure &failure) {
            // The exact message text is part of what this test checks.
            QCOMPARE(failureText(std::current_exception()), QStringLiteral("Cannot save the preferences: it cannot be accessed"));
        }
        // The state still takes the new value although its save failed; the other fields keep
        // their defaults.
        verifyState(loadedState(), setting == "language" ? "en" : "zh", setting != "autoReconnect",
                    setting == "launchAtStartup");
        // The registration is switched on for launch at startup even though the flag could not be
        // stored.
        QCOMPARE(registrationPresent(), setting == "launchAtStartup");
    }
};

QTEST_GUILESS_MAIN(SettingsControllerTest)
#include "settings_controller_test.moc"
