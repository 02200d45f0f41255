// The three screens as a user meets them: QML loaded offscreen with the real theme, string tables
// and registry, signed in against the development server with the real secure store, connecting
// through the host stand-ins as real processes. A scripted server gives the answers the real one
// never gives (an empty or failing node list).

#include "client_overrides.h"
#include "dev_server_process.h"
#include "fake_timer_source.h"
#include "http_fixture.h"
#include "screen_harness.h"
#include "task_wait.h"

#include "core/desktop/sign_in_start_registration.h"
#include "core/storage/local_storage.h"
#include "core/storage/secure_storage.h"
#include "features/auth/providers/auth_provider.h"
#include "features/settings/providers/settings_provider.h"
#include "features/vpn/providers/node_provider.h"
#include "features/vpn/providers/vpn_provider.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QQuickStyle>
#include <QTemporaryDir>

using namespace vexo;

namespace {

// The credentials signIn types; the dashboard helper needs the development server to accept them.
const QString demoEmail = QStringLiteral("demo@vexo.test");
const QString demoPassword = QStringLiteral("vexo-demo-2024");
// The statusColor values the connect button is compared against: grey when disconnected, green
// when connected, red on an error or a retry offer.
const QColor grey(0xFF757575);
const QColor green(0xFF2E7D32);
const QColor red(0xFFC62828);

QString preferencesFile()
{
    // Builds the path from LocalStorage's organization and application names, so init can delete
    // the stored preferences and tests can read them back.
    return QSettings(QSettings::NativeFormat, QSettings::UserScope, QString::fromLatin1(LocalStorage::organizationName),
                     QString::fromLatin1(LocalStorage::applicationName))
        .fileName();
}

QColor colorOf(QQuickItem *item)
{
    // A null item gives an invalid colour, so a missing button fails the comparison instead of
    // crashing.
    return item ? item->property("statusColor").value<QColor>() : QColor();
}

} // namespace

class ScreensTest : public QObject {
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    std::unique_ptr<DevServerProcess> m_server;
    QString m_hostBin;

    std::unique_ptr<ScreenHarness> devServerScreens()
    {
        // The harness's API client points at the development server started in initTestCase.
        return std::make_unique<ScreenHarness>(std::vector<ProviderOverride>{apiClientAt(m_server->baseUrl().toString())});
    }

    int host(const QStringList &arguments)
    {
        QProcess setup;
        setup.start(m_hostBin + QStringLiteral("/vexo-host-setup"), arguments);
        setup.waitForFinished(10000);
        return setup.exitCode();
    }

    QString serviceState()
    {
        QProcess sc;
        // Tests look for RUNNING in this output to tell whether the tunnel service is up.
        sc.start(m_hostBin + QStringLiteral("/sc.exe"), {QStringLiteral("query"), QStringLiteral("WireGuardTunnel$vexo_vpn")});
        sc.waitForFinished(10000);
        return QString::fromUtf8(sc.readAllStandardOutput());
    }

    // The row at `index` of the node list.
    static QQuickItem *row(ScreenHarness &screens, int index)
    {
        QQuickItem *item = nullptr;
        // itemAtIndex returns null for an index that has no row, and the run then stops.
        QMetaObject::invokeMethod(screens.find(QStringLiteral("nodeList")), "itemAtIndex", Q_RETURN_ARG(QQuickItem *, item),
                                  Q_ARG(int, index));
        if (!item)
            qFatal("The node list has no row %d", index);
        return item;
    }

    static void signIn(ScreenHarness &screens, const QString &password = demoPassword)
    {
        // Types both fields and clicks sign-in without waiting for the outcome.
        screens.type(QStringLiteral("emailField"), demoEmail);
        screens.type(QStringLiteral("passwordField"), password);
        screens.click(QStringLiteral("signInButton"));
    }

    // Signed in on the dashboard, its node list loaded.
    std::unique_ptr<ScreenHarness> dashboard()
    {
        auto screens = devServerScreens();
        // The sign-in button's enabled state is the signal, per the fatal message, that the stored
        // session has finished restoring.
        if (!QTest::qWaitFor([&] { return screens->find(QStringLiteral("signInButton"))->isEnabled(); }, 10000))
            qFatal("The session never finished restoring");
        signIn(*screens);
        if (!QTest::qWaitFor([&] { return screens->pageName() == QLatin1String("homePage"); }, 10000))
            qFatal("The dashboard never showed");
        // More than one row is required because the tests use rows 0 and 1.
        if (!QTest::qWaitFor([&] { return screens->find(QStringLiteral("nodeList"))->property("count").toInt() > 1; }, 10000))
            qFatal("The node list never loaded");
        return screens;
    }

private Q_SLOTS:
    void initTestCase()
    {
        // The seed path comes from the environment; the database sits in the temporary directory,
        // so each run starts from the seed.
        m_server = std::make_unique<DevServerProcess>(m_dir.filePath(QStringLiteral("dev.sqlite")),
                                                      qEnvironmentVariable("VEXO_DEV_SERVER_SEED"));
        QVERIFY2(m_server->start(), m_server->output().constData());

        // The host programs as the client finds them on Windows: by name, on PATH.
        m_hostBin = qEnvironmentVariable("VEXO_HOST_BIN_DIR");
        QVERIFY(QFileInfo::exists(m_hostBin + QStringLiteral("/schtasks.exe")));
        qputenv("PATH", (m_hostBin + QLatin1Char(':') + qEnvironmentVariable("PATH")).toLocal8Bit());
        qputenv("VEXO_HOST_STATE_DIR", m_dir.filePath(QStringLiteral("host")).toLocal8Bit());
        // The scheduled tasks must exist before any test connects.
        QCOMPARE(host({QStringLiteral("install-tasks")}), 0);
    }

    void init()
    {
        // Earlier tests sign in, change settings and make the install task fail, so each test
        // starts signed out, with no stored preferences and the task released.
        waitForTask(SecureTokenStorage().clearTokens());
        QFile::remove(preferencesFile());
        host({QStringLiteral("release"), QStringLiteral("VEXO VPN Install Tunnel")});
    }

    void signInScreenChecksTheFormOnSubmitOnly()
    {
        auto screens = devServerScreens();
        QTRY_COMPARE(screens->pageName(), QStringLiteral("loginPage"));
        QTRY_VERIFY(screens->find(QStringLiteral("signInButton"))->isEnabled());
        QCOMPARE(screens->text(QStringLiteral("titleLabel")), QStringLiteral("欢迎回来"));
        QCOMPARE(screens->text(QStringLiteral("signInButton")), QStringLiteral("登录"));

        // Typing shows nothing; submitting shows both messages under their fields.
        screens->type(QStringLiteral("emailField"), QStringLiteral("demo@localhost"));
        // Typing alone shows no message; the form is checked only when it is submitted.
        QVERIFY(!screens->isShown(QStringLiteral("emailError")));
        screens->type(QStringLiteral("passwordField"), QStringLiteral("1234567"));
        // Enter in the e-mail field does not submit; in the password field it does.
        screens->press(QStringLiteral("emailField"), Qt::Key_Return);
        QVERIFY(!screens->isShown(QStringLiteral("emailError")));
        screens->press(QStringLiteral("passwordField"), Qt::Key_Return);
        QCOMPARE(screens->text(QStringLiteral("emailError")), QStringLiteral("请输入有效的邮箱地址。"));
        QCOMPARE(screens->text(QStringLiteral("passwordError")), QStringLiteral("密码至少需要 8 个字符。"));
        // Nothing reached the session: it is still signed out, without a failure.
        QCOMPARE(screens->registry.read(authProvider), AsyncValue<AuthSessionPtr>::data(nullptr));

        // The eye button shows the password and back, and keeps it.
        QQuickItem *password = screens->find(QStringLiteral("passwordField"));
        // 2 and 0 are TextInput.Password and TextInput.Normal; the typed text survives the switch.
        QCOMPARE(password->property("echoMode").toInt(), 2); // TextInput.Password
        screens->click(QStringLiteral("passwordVisibilityButton"));
        QCOMPARE(password->property("echoMode").toInt(), 0);
        QCOMPARE(password->property("text").toString(), QStringLiteral("1234567"));
    }

    void aFailedSignInShowsTheMessageBarAgainOnEachAttemptAndKeepsTheInput()
    {
        auto screens = devServerScreens();
        QTRY_VERIFY(screens->find(QStringLiteral("signInButton"))->isEnabled());
        QObject *screen = screens->find<QObject>(QStringLiteral("loginScreen"));
        QVERIFY(screen);
        QSignalSpy failures(screen, SIGNAL(signInFailed()));

        signIn(*screens, QStringLiteral("wrong-password"));
        // The form is disabled while the attempt runs.
        QCOMPARE(screens->text(QStringLiteral("signInButton")), QStringLiteral("正在登录..."));
        QVERIFY(!screens->find(QStringLiteral("emailField"))->isEnabled());
        QTRY_COMPARE(failures.count(), 1);
        QVERIFY(screens->isShown(QStringLiteral("messageBar")));
        QCOMPARE(screens->text(QStringLiteral("messageBarText")), QStringLiteral("登录失败，请检查账号和密码后重试。"));
        QTRY_VERIFY(screens->find(QStringLiteral("signInButton"))->isEnabled());
        // After the failure, both fields still hold what was typed.
        QCOMPARE(screens->find(QStringLiteral("emailField"))->property("text").toString(), demoEmail);
        QCOMPARE(screens->find(QStringLiteral("passwordField"))->property("text").toString(), QStringLiteral("wrong-password"));

        // The next attempt starts loading with the last failure: reported at once, then again.
        screens->click(QStringLiteral("signInButton"));
        // QCOMPARE without retrying: the click itself must already report the previous failure
        // again; the new failure then arrives as the third signal.
        QCOMPARE(failures.count(), 2);
        QTRY_COMPARE(failures.count(), 3);
        // After three reported failures the user is still on the sign-in page.
        QCOMPARE(screens->pageName(), QStringLiteral("loginPage"));
    }

    void signingInGoesToTheDashboardWithNodesAndSubscription()
    {
        auto screens = dashboard();
        QCOMPARE(screens->text(QStringLiteral("dashboardTitle")), QStringLiteral("连接面板"));
        // The subscription line loads separately, so it is waited for; it joins the plan and the
        // days with a middle dot.
        QTRY_VERIFY(screens->text(QStringLiteral("subscriptionText")).endsWith(QStringLiteral(" days left")));
        QVERIFY(screens->text(QStringLiteral("subscriptionText")).contains(QStringLiteral(" \u00B7 ")));
        QCOMPARE(screens->text(QStringLiteral("statusLabel")), QStringLiteral("Disconnected"));
        QCOMPARE(screens->text(QStringLiteral("connectButton")), QStringLiteral("Connect"));
        QCOMPARE(colorOf(screens->find(QStringLiteral("connectButton"))), grey);
        QCOMPARE(screens->text(QStringLiteral("nodesHeading")), QStringLiteral("Nodes"));
        QVERIFY(!screens->isShown(QStringLiteral("connectionError")));
        // The first node is selected, the others are "Ready".
        QVERIFY(row(*screens, 0)->property("selected").toBool());
        QVERIFY(!row(*screens, 1)->property("selected").toBool());
    }

    void connectingAndDisconnectingThroughTheHost()
    {
        auto screens = dashboard();
        QQuickItem *second = row(*screens, 1);
        const QString secondId = second->property("nodeId").toString();
        // Rows are clicked through their object name, found again by the harness.
        screens->click(second->objectName());
        QTRY_VERIFY(second->property("selected").toBool());
        QVERIFY(!row(*screens, 0)->property("selected").toBool());

        screens->click(QStringLiteral("connectButton"));
        // Read straight after the click: the button shows its busy text and is disabled at once.
        QCOMPARE(screens->text(QStringLiteral("connectButton")), QStringLiteral("Connecting..."));
        QVERIFY(!screens->find(QStringLiteral("connectButton"))->isEnabled());
        QTRY_COMPARE_WITH_TIMEOUT(screens->text(QStringLiteral("statusLabel")), QStringLiteral("Connected"), 30000);
        QCOMPARE(screens->text(QStringLiteral("connectButton")), QStringLiteral("Disconnect"));
        QCOMPARE(colorOf(screens->find(QStringLiteral("connectButton"))), green);
        QVERIFY(serviceState().contains(QStringLiteral("RUNNING")));
        // The provider records the selected second node, not the first, as the connected one.
        QCOMPARE(screens->registry.read(vpnProvider)->connectedNodeId, std::optional<QString>(secondId));

        // Space on the focused button disconnects, covering the keyboard path.
        screens->press(QStringLiteral("connectButton"), Qt::Key_Space);
        QTRY_COMPARE_WITH_TIMEOUT(screens->text(QStringLiteral("statusLabel")), QStringLiteral("Disconnected"), 30000);
        QVERIFY(!serviceState().contains(QStringLiteral("RUNNING")));
    }

    void aFailedInstallShowsTheErrorUnderARedRetry()
    {
        auto screens = dashboard();
        QCOMPARE(host({QStringLiteral("fail"), QStringLiteral("VEXO VPN Install Tunnel"), QStringLiteral("5")}), 0);
        screens->click(QStringLiteral("connectButton"));
        QTRY_COMPARE_WITH_TIMEOUT(screens->text(QStringLiteral("statusLabel")), QStringLiteral("Error"), 30000);
        QCOMPARE(screens->text(QStringLiteral("connectButton")), QStringLiteral("Retry"));
        QCOMPARE(colorOf(screens->find(QStringLiteral("connectButton"))), red);
        // Unlike while connecting, the button stays enabled so that it can be used to retry.
        QVERIFY(screens->find(QStringLiteral("connectButton"))->isEnabled());
        QVERIFY(screens->isShown(QStringLiteral("connectionError")));
        QVERIFY(!screens->text(QStringLiteral("connectionError")).isEmpty());
        QCOMPARE(screens->find(QStringLiteral("connectionError"))->property("color").value<QColor>(), red);

        // "Retry" connects again: with the task mended, it succeeds and the error goes.
        host({QStringLiteral("release"), QStringLiteral("VEXO VPN Install Tunnel")});
        // After the release above, this click starts a fresh connect.
        screens->click(QStringLiteral("connectButton"));
        QTRY_COMPARE_WITH_TIMEOUT(screens->text(QStringLiteral("statusLabel")), QStringLiteral("Connected"), 30000);
        QVERIFY(!screens->isShown(QStringLiteral("connectionError")));
        screens->click(QStringLiteral("connectButton"));
        QTRY_COMPARE_WITH_TIMEOUT(screens->text(QStringLiteral("statusLabel")), QStringLiteral("Disconnected"), 30000);
    }

    void anEmptyNodeListDisablesTheButton()
    {
        HttpFixture fixture;
        // Answers the node list with an empty array and every other request with a 500.
        fixture.setHandler([](const RecordedRequest &request) {
            if (request.path().endsWith("/nodes"))
                return FixtureAnswer::json(200, "{\"data\":[]}");
            return FixtureAnswer::json(500, "{\"message\":\"unavailable\"}");
        });
        // Stored tokens make the client start signed in and go straight to the dashboard without
        // the form.
        waitForTask(SecureTokenStorage().saveTokens(QStringLiteral("token"), QStringLiteral("refresh")));
        ScreenHarness screens({apiClientAt(fixture.baseUrl())});
        QTRY_COMPARE(screens.pageName(), QStringLiteral("homePage"));
        QTRY_COMPARE(screens.text(QStringLiteral("nodeStateText")), QStringLiteral("No active nodes available"));
        QVERIFY(!screens.find(QStringLiteral("connectButton"))->isEnabled());
        QCOMPARE(screens.text(QStringLiteral("connectButton")), QStringLiteral("Connect"));
        // The subscription request got a 500 here, and the line reads no active subscription.
        QCOMPARE(screens.text(QStringLiteral("subscriptionText")), QStringLiteral("No active subscription"));
    }

    void aFailingNodeListSpinsThroughTheRetriesThenOffersRetry()
    {
        HttpFixture fixture;
        // Captured by reference, so the test can bring the node list back after the retries are
        // spent.
        bool serverDown = true;
        fixture.setHandler([&serverDown](const RecordedRequest &request) {
            // Only the node list fails, so that the only retries pending are its own.
            if (request.path().endsWith("/subscription"))
                return FixtureAnswer::json(200, "{\"data\":{\"status\":\"active\",\"days_left\":3}}");
            if (request.path().endsWith("/nodes") && !serverDown)
                return FixtureAnswer::json(200, "{\"data\":[{\"id\":\"n1\",\"nameZh\":\"无处\",\"nameEn\":\"Nowhere\",\"countryCode\":\"NW\",\"status\":\"active\"}]}");
            return FixtureAnswer::json(503, "{\"message\":\"Service unavailable\"}");
        });
        waitForTask(SecureTokenStorage().saveTokens(QStringLiteral("token"), QStringLiteral("refresh")));
        // Fake timers hold each retry delay until fireAll is called, so the ten retries run
        // without real waiting.
        auto timers = std::make_shared<FakeTimerSource>();
        ScreenHarness screens({apiClientAt(fixture.baseUrl())}, timers);
        QTRY_COMPARE(screens.pageName(), QStringLiteral("homePage"));

        // Every retry keeps the spinners in place of the button and the list.
        for (int retry = 0; retry < 10; ++retry) {
            QTRY_VERIFY(!timers->pending.empty());
            QVERIFY(screens.isShown(QStringLiteral("connectSpinner")));
            QVERIFY(!screens.find(QStringLiteral("connectButton"))->isVisible());
            timers->fireAll();
        }
        // The text ends with the server's JSON message field.
        QTRY_COMPARE(screens.text(QStringLiteral("nodeStateText")), QStringLiteral("Unable to load nodes: Service unavailable"));
        QCOMPARE(screens.text(QStringLiteral("connectButton")), QStringLiteral("Retry"));
        QCOMPARE(colorOf(screens.find(QStringLiteral("connectButton"))), red);

        serverDown = false;
        // Only the node list failed, so the Retry click must send exactly one new request.
        const qsizetype before = fixture.requests().size();
        screens.click(QStringLiteral("connectButton"));
        QTRY_COMPARE(fixture.requests().size(), before + 1);
        QTRY_COMPARE(screens.find(QStringLiteral("nodeList"))->property("count").toInt(), 1);
        QCOMPARE(screens.text(QStringLiteral("connectButton")), QStringLiteral("Connect"));
        // A plan without a name is a "Membership".
        QCOMPARE(screens.text(QStringLiteral("subscriptionText")), QStringLiteral("Membership \u00B7 3 days left"));
        // No flag: the avatar shows the country code.
        QCOMPARE(row(screens, 0)->property("avatarText").toString(), QStringLiteral("NW"));
    }

    void settingsChangeTheLanguageTheStartRegistrationAndSignOut()
    {
        auto screens = dashboard();
        screens->click(QStringLiteral("settingsButton"));
        QTRY_COMPARE(screens->pageName(), QStringLiteral("settingsPage"));
        QTRY_VERIFY(screens->find(QStringLiteral("languageBox"))->isVisible());
        QCOMPARE(screens->text(QStringLiteral("versionLabel")), QStringLiteral("VEXO VPN 0.1.0"));
        QCOMPARE(screens->find(QStringLiteral("languageBox"))->property("currentText").toString(), QStringLiteral("中文"));

        // The drop-down by keyboard: the second item is English.
        QQuickItem *language = screens->find(QStringLiteral("languageBox"));
        // Emits the combo box's activated signal with index 1, as a keyboard choice would, instead
        // of opening the popup.
        QMetaObject::invokeMethod(language, "activated", Q_ARG(int, 1));
        QTRY_COMPARE(language->property("currentText").toString(), QStringLiteral("English"));
        // The choice is stored at once as "en" under preferred_language.
        QCOMPARE(QSettings(preferencesFile(), QSettings::NativeFormat).value(QStringLiteral("preferred_language")).toString(),
                 QStringLiteral("en"));

        // Start at sign-in: written before the switch shows on.
        SignInStartRegistration::instance().setup(QStringLiteral("VEXO VPN"), QStringLiteral("/opt/VEXO VPN/vexo-vpn"));
        QQuickItem *launch = screens->find(QStringLiteral("launchAtStartupSwitch"));
        screens->click(QStringLiteral("launchAtStartupSwitch"));
        QTRY_VERIFY(launch->property("checked").toBool());
        // The stored flag is true once the switch shows as on.
        QCOMPARE(QSettings(preferencesFile(), QSettings::NativeFormat).value(QStringLiteral("launch_at_startup")).toBool(), true);
        screens->click(QStringLiteral("launchAtStartupSwitch"));
        QTRY_VERIFY(!launch->property("checked").toBool());

        QQuickItem *reconnect = screens->find(QStringLiteral("autoReconnectSwitch"));
        // Auto-reconnect starts on, since init removed the preferences file.
        QVERIFY(reconnect->property("checked").toBool());
        screens->click(QStringLiteral("autoReconnectSwitch"));
        QTRY_VERIFY(!reconnect->property("checked").toBool());
        QCOMPARE(screens->registry.read(autoReconnectEnabledProvider), false);

        // Escape goes back: the dashboard's title is English now.
        QTest::keyClick(screens->view.get(), Qt::Key_Escape);
        QTRY_COMPARE(screens->pageName(), QStringLiteral("homePage"));
        // The dashboard title now comes from the English table.
        QCOMPARE(screens->text(QStringLiteral("dashboardTitle")), QStringLiteral("Connection dashboard"));

        screens->click(QStringLiteral("settingsButton"));
        QTRY_COMPARE(screens->pageName(), QStringLiteral("settingsPage"));
        QTRY_VERIFY(screens->isShown(QStringLiteral("signOutRow")));
        screens->click(QStringLiteral("signOutRow"));
        QTRY_COMPARE(screens->pageName(), QStringLiteral("loginPage"));
        QCOMPARE(screens->text(QStringLiteral("titleLabel")), QStringLiteral("Welcome back"));
        // Signing out also clears the stored access token.
        QCOMPARE(waitForTask(SecureTokenStorage().readAccessToken()), std::nullopt);
    }

};

int main(int argc, char *argv[])
{
    // The style is set before any QML is loaded, which is when Qt Quick applies it.
    QQuickStyle::setStyle(QStringLiteral("Material"));
    QApplication app(argc, argv);
    ScreensTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "screens_test.moc"
