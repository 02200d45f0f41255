// The root: the language of the interface follows the settings, Chinese until they have loaded
// and when they fail to load; a change of language reaches every translated text at once.

#include "app/qml_types.h"
#include "app/vexo_vpn_app.h"
#include "features/auth/providers/auth_provider.h"
#include "features/settings/providers/settings_provider.h"

#include <QDir>
#include <QFile>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QtTest>

#include <qcoro/qcorotimer.h>

#include "task_wait.h"

using namespace vexo;

namespace {

// Returns the path of the native settings file under the application's organization and
// application names; the tests write and delete this file to decide what the settings load finds.
QString preferencesFile()
{
    return QSettings(QSettings::NativeFormat, QSettings::UserScope, QString::fromLatin1(LocalStorage::organizationName),
                     QString::fromLatin1(LocalStorage::applicationName))
        .fileName();
}

// The mkpath creates the folder for the first write. A failing QVERIFY here returns only from this
// helper, not from the calling test.
void writePreferences(const QByteArray &contents)
{
    QVERIFY(QDir().mkpath(QFileInfo(preferencesFile()).absolutePath()));
    QFile file(preferencesFile());
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(contents);
}

// Translates at call time through whatever translator is installed, so the text shows which
// language is active.
QString dashboardTitle()
{
    return QCoreApplication::translate("AppLocalizations", "connectionDashboard");
}

// The real settings, a moment late: the root is built while they still load.
class LateSettings : public SettingsController {
public:
    // The 50 ms sleep keeps the settings loading while the root is constructed, so the test can
    // see the Chinese start before the real load finishes.
    QCoro::Task<SettingsStatePtr> build() override
    {
        co_await QCoro::sleepFor(std::chrono::milliseconds(50));
        co_return co_await SettingsController::build();
    }
};

std::vector<ProviderOverride> lateSettings()
{
    return {settingsProvider.overrideWith([] { return std::make_shared<LateSettings>(); })};
}

} // namespace

class VexoVpnAppTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { registerQmlTypes(); }
    // The file is removed before and after every test, so preferences never leak from one data row
    // to the next.
    void init() { QFile::remove(preferencesFile()); }
    void cleanup() { QFile::remove(preferencesFile()); }

    void theLanguageFollowsTheLoadedSettings_data()
    {
        QTest::addColumn<QByteArray>("preferences");
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("title");

        QTest::newRow("nothing stored") << QByteArray() << "zh" << QStringLiteral("连接面板");
        QTest::newRow("English stored") << QByteArray("[General]\npreferred_language=en\n") << "en" << "Connection dashboard";
        // A language with a country maps to its base language.
        QTest::newRow("English with a country") << QByteArray("[General]\npreferred_language=en_GB\n") << "en"
                                                << "Connection dashboard";
        QTest::newRow("unsupported language falls back to English")
            << QByteArray("[General]\npreferred_language=fr\n") << "en" << "Connection dashboard";
        // A flag that is no flag fails the load for good: the interface stays Chinese.
        QTest::newRow("settings fail to load") << QByteArray("[General]\npreferred_language=en\nauto_reconnect=maybe\n")
                                               << "zh" << QStringLiteral("连接面板");
    }

    void theLanguageFollowsTheLoadedSettings()
    {
        QFETCH(QByteArray, preferences);
        QFETCH(QString, language);
        QFETCH(QString, title);
        // A row with no contents writes no file at all, so the load finds nothing stored.
        if (!preferences.isEmpty())
            writePreferences(preferences);

        QQmlEngine engine;
        Registry registry(std::make_shared<QtTimerSource>(), lateSettings());
        VexoVpnApp app(registry, engine);
        // Chinese while the settings load.
        QVERIFY(registry.read(settingsProvider).isLoading());
        QCOMPARE(app.languageCode(), QStringLiteral("zh"));
        QTRY_VERIFY(!registry.read(settingsProvider).isLoading());
        QCOMPARE(app.languageCode(), language);
        QCOMPARE(dashboardTitle(), title);
    }

    void changingTheLanguageRetranslatesShownTextsAtOnce()
    {
        QQmlEngine engine;
        Registry registry;
        VexoVpnApp app(registry, engine);
        // With no stored file, the settings load to data, and the language starts as Chinese.
        QTRY_VERIFY(registry.read(settingsProvider).dataValue().has_value());

        QQmlComponent component(&engine);
        component.setData("import QtQuick\nText { text: qsTranslate(\"AppLocalizations\", \"welcomeBack\") }", QUrl());
        // The label is created under Chinese, so the next checks show that it is retranslated in
        // place rather than rebuilt.
        std::unique_ptr<QObject> label(component.create());
        QVERIFY2(label, qPrintable(component.errorString()));
        QCOMPARE(label->property("text").toString(), QStringLiteral("欢迎回来"));

        QSignalSpy languageChanges(&app, &VexoVpnApp::languageChanged);
        waitForTask(registry.holder(settingsProvider).setLocale(LanguageLocale(QStringLiteral("en"))));
        // Exactly one languageChanged. The bound qsTranslate text and the engine's uiLanguage
        // already follow it when setLocale's task completes.
        QCOMPARE(languageChanges.count(), 1);
        QCOMPARE(label->property("text").toString(), QStringLiteral("Welcome back"));
        QCOMPARE(engine.uiLanguage(), QStringLiteral("en"));
    }

    void theRootShowsThePageOfTheRouter()
    {
        QQmlEngine engine;
        Registry registry;
        VexoVpnApp app(registry, engine);
        // Before the session has been restored, the root shows the router's sign-in page.
        QCOMPARE(app.page().toString(), QStringLiteral("qrc:/VexoVpn/features/auth/ui/LoginPage.qml"));
        QTRY_VERIFY(!registry.read(authProvider).isLoading());

        QSignalSpy pageChanges(&app, &VexoVpnApp::pageChanged);
        auto session = std::make_shared<const AuthSession>(AuthSession{QStringLiteral("a"), QStringLiteral("r")});
        registry.holder(authProvider).setState(AsyncValue<AuthSessionPtr>::data(session));
        // One sign-in causes one pageChanged, and the page becomes the dashboard's home page.
        QCOMPARE(pageChanges.count(), 1);
        QCOMPARE(app.page().toString(), QStringLiteral("qrc:/VexoVpn/features/vpn/ui/HomePage.qml"));
    }
};

QTEST_MAIN(VexoVpnAppTest)
#include "vexo_vpn_app_test.moc"
