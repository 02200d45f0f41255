// The router: its redirect rule on every session state, the refresh on each session change, and
// the two ways a session reaches the router without the user doing anything (a restore and a 401
// answer), the latter against the development server and the real secure store.

#include "client_overrides.h"
#include "dev_server_process.h"
#include "task_wait.h"

#include "app/app_router.h"
#include "core/storage/secure_storage.h"
#include "features/auth/providers/auth_provider.h"
#include "features/vpn/providers/node_provider.h"

#include <QTemporaryDir>
#include <QtTest>

using namespace vexo;

namespace {

using Session = AsyncValue<AuthSessionPtr>;

// A session holder whose state the test sets; its build ends signed out at once.
class ScriptedAuth : public AuthController {
public:
    // Settles at once to signed-out data, with no network or storage involved, so each test sets
    // the state it needs afterwards.
    QCoro::Task<AuthSessionPtr> build() override { co_return AuthSessionPtr(); }
};

// The token values do not matter: the router only asks whether a session is there.
AuthSessionPtr someSession()
{
    return std::make_shared<const AuthSession>(AuthSession{QStringLiteral("access"), QStringLiteral("refresh")});
}

// Maps a data row's label to a session state; "signedOut" and any other unrecognised label fall
// through to data holding null, which is signed out. The error state carries a 401 AppException.
Session sessionState(const QString &kind)
{
    if (kind == QLatin1String("loading"))
        return Session::loading();
    if (kind == QLatin1String("signedIn"))
        return Session::data(someSession());
    if (kind == QLatin1String("error"))
        return Session::error(std::make_exception_ptr(AppException(QStringLiteral("Invalid credentials"), 401)));
    return Session::data(nullptr);
}

} // namespace

class AppRouterTest : public QObject {
    Q_OBJECT

private:
    // The temporary directory holds the server's sqlite file and is removed with the test object;
    // one server serves every test of the run.
    QTemporaryDir m_dir;
    std::unique_ptr<DevServerProcess> m_server;

    // Replaces only the session holder; the timers are real Qt timers.
    std::unique_ptr<Registry> scriptedRegistry()
    {
        return std::make_unique<Registry>(
            std::make_shared<QtTimerSource>(),
            std::vector<ProviderOverride>{authProvider.overrideWith([] { return std::make_shared<ScriptedAuth>(); })});
    }

    // Points only the client at the development server; the session holder and the secure store
    // are the real ones.
    std::unique_ptr<Registry> serverRegistry()
    {
        return std::make_unique<Registry>(std::make_shared<QtTimerSource>(),
                                          std::vector<ProviderOverride>{apiClientAt(m_server->baseUrl().toString())});
    }

private Q_SLOTS:
    void initTestCase()
    {
        m_server = std::make_unique<DevServerProcess>(m_dir.filePath(QStringLiteral("dev.sqlite")),
                                                      qEnvironmentVariable("VEXO_DEV_SERVER_SEED"));
        QVERIFY2(m_server->start(), m_server->output().constData());
    }

    // Clears the shared secure store before each test, so a restore never finds tokens left by an
    // earlier test.
    void init() { waitForTask(SecureTokenStorage().clearTokens()); }

    void goingToALocationFollowsTheRedirectRule_data()
    {
        QTest::addColumn<QString>("session");
        QTest::addColumn<QString>("location");
        QTest::addColumn<QString>("expected");

        // While the session loads, no location is redirected, not even /login.
        for (const char *place : {"/", "/settings", "/login"})
            QTest::addRow("loading, %s stays", place) << "loading" << place << place;
        QTest::newRow("signed out, / goes to sign-in") << "signedOut" << "/" << "/login";
        QTest::newRow("signed out, /settings goes to sign-in") << "signedOut" << "/settings" << "/login";
        QTest::newRow("signed out, /login stays") << "signedOut" << "/login" << "/login";
        QTest::newRow("failed sign-in counts as signed out") << "error" << "/settings" << "/login";
        QTest::newRow("failed sign-in stays on /login") << "error" << "/login" << "/login";
        QTest::newRow("signed in, /login goes home") << "signedIn" << "/login" << "/";
        // The query part is ignored when the rule checks for /login.
        QTest::newRow("signed in, /login with a query goes home") << "signedIn" << "/login?from=menu" << "/";
        QTest::newRow("signed in, /settings stays") << "signedIn" << "/settings" << "/settings";
        QTest::newRow("signed in, unknown location stays") << "signedIn" << "/nowhere" << "/nowhere";
        QTest::newRow("signed out, unknown location goes to sign-in") << "signedOut" << "/nowhere" << "/login";
    }

    void goingToALocationFollowsTheRedirectRule()
    {
        QFETCH(QString, session);
        QFETCH(QString, location);
        QFETCH(QString, expected);

        auto registry = scriptedRegistry();
        AppRouterPtr router = registry->read(appRouterProvider);
        // Waits for the scripted build to settle, so that the state set next is the one the router
        // acts on.
        QTRY_VERIFY(!registry->read(authProvider).isLoading());
        registry->holder(authProvider).setState(sessionState(session));
        router->go(location);
        QCOMPARE(router->location(), expected);
    }

    void everySessionChangeAppliesTheRuleAgain()
    {
        auto registry = scriptedRegistry();
        AppRouterPtr router = registry->read(appRouterProvider);
        // The location is /login as soon as the router is read, before the build has settled.
        QCOMPARE(router->location(), QStringLiteral("/login"));
        QSignalSpy moves(router.get(), &AppRouter::locationChanged);

        auto &auth = registry->holder(authProvider);
        QTRY_VERIFY(!registry->read(authProvider).isLoading());
        auth.setState(Session::data(someSession()));
        QCOMPARE(router->location(), QStringLiteral("/"));
        router->go(QStringLiteral("/settings"));

        // A new attempt is loading: nothing moves.
        auth.setState(Session::loading());
        QCOMPARE(router->location(), QStringLiteral("/settings"));
        auth.setState(Session::data(nullptr));
        QCOMPARE(router->location(), QStringLiteral("/login"));
        QCOMPARE(router->page().toString(), QStringLiteral("qrc:/VexoVpn/features/auth/ui/LoginPage.qml"));
        // Three moves: to / on sign-in, to /settings by go(), and to /login on sign-out. The
        // loading state and the build's own signed-out result leave the location unchanged and are
        // not counted.
        QCOMPARE(moves.count(), 3);
    }

    void anUnknownLocationShowsThePageNotFound()
    {
        auto registry = scriptedRegistry();
        AppRouterPtr router = registry->read(appRouterProvider);
        QTRY_VERIFY(!registry->read(authProvider).isLoading());
        registry->holder(authProvider).setState(Session::data(someSession()));
        router->go(QStringLiteral("/nowhere"));
        // No route matches: matchedLocation is empty, while location() still reports /nowhere.
        QCOMPARE(router->matchedLocation(), QString());
        QCOMPARE(router->page().toString(), QStringLiteral("qrc:/VexoVpn/app/NotFoundPage.qml"));
    }

    void disposingTheRegistryStopsTheRouterListening()
    {
        auto registry = scriptedRegistry();
        AppRouterPtr router = registry->read(appRouterProvider);
        // The router object survives through its own shared pointer, but the registry's disposal
        // has already stopped it.
        registry.reset();
        QVERIFY(router->isDisposed());
        router->go(QStringLiteral("/"));
        // go() on a disposed router is ignored: it stays at /login.
        QCOMPARE(router->location(), QStringLiteral("/login"));
    }

    void aStoredSessionMovesFromSignInToTheDashboardByItself()
    {
        waitForTask(SecureTokenStorage().saveTokens(QStringLiteral("stored-access"), QStringLiteral("stored-refresh")));
        auto registry = serverRegistry();
        AppRouterPtr router = registry->read(appRouterProvider);
        // While the stored tokens are still being read, the rule keeps the user on sign-in; the
        // move to / comes once the restore completes.
        QCOMPARE(router->location(), QStringLiteral("/login"));
        QTRY_COMPARE(router->location(), QStringLiteral("/"));
    }

    void aRejectedTokenOnTheDashboardLeadsToSignIn()
    {
        // A token the server does not know: the first request of the dashboard is answered 401.
        waitForTask(SecureTokenStorage().saveTokens(QStringLiteral("revoked-token"), QStringLiteral("refresh")));
        auto registry = serverRegistry();
        AppRouterPtr router = registry->read(appRouterProvider);
        QTRY_COMPARE(router->location(), QStringLiteral("/"));

        // Reading the node provider sends the dashboard's first request with the revoked token.
        registry->read(nodeProvider);
        // The timeout is raised to 10 s, covering the request, the 401 answer and the sign-out it
        // causes.
        QTRY_COMPARE_WITH_TIMEOUT(router->location(), QStringLiteral("/login"), 10000);
        QCOMPARE(registry->read(authProvider).dataValue(), std::optional<AuthSessionPtr>(nullptr));
        // The 401 path also wipes the stored token, so a restart would not restore it.
        QCOMPARE(waitForTask(SecureTokenStorage().readAccessToken()), std::nullopt);
    }
};

QTEST_GUILESS_MAIN(AppRouterTest)
#include "app_router_test.moc"
