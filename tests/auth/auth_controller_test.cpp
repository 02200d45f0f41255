// Sign-in, sign-out and the session's restoration, against the development server and the real
// secure store; a scripted server stands in for answers the real one never gives.

#include "client_overrides.h"
#include "dev_server_process.h"
#include "http_fixture.h"
#include "task_wait.h"

#include "core/storage/secure_storage.h"
#include "features/auth/providers/auth_provider.h"

#include <QTemporaryDir>
#include <QtTest>

using namespace vexo;

namespace {

// The tests rely on the development server accepting these credentials.
const QString demoEmail = QStringLiteral("demo@vexo.test");
const QString demoPassword = QStringLiteral("vexo-demo-2024");
using Session = AsyncValue<AuthSessionPtr>;

// Reads the real secure store to the end; nullopt means nothing is stored under that key.
std::optional<QString> storedAccessToken()
{
    return waitForTask(SecureTokenStorage().readAccessToken());
}

std::optional<QString> storedRefreshToken()
{
    return waitForTask(SecureTokenStorage().readRefreshToken());
}

// A registry whose client talks to `baseUrl`; the session has finished restoring.
std::unique_ptr<Registry> signedOutRegistry(const QString &baseUrl)
{
    // Reading the auth provider starts the restore. A helper that returns a pointer cannot use
    // QVERIFY, so a restore that hangs aborts the whole run with qFatal.
    auto registry = std::make_unique<Registry>(std::make_shared<QtTimerSource>(),
                                               std::vector<ProviderOverride>{apiClientAt(baseUrl)});
    registry->read(authProvider);
    if (!QTest::qWaitFor([&] { return !registry->read(authProvider).isLoading(); }, 5000))
        qFatal("The session never finished restoring");
    return registry;
}

// Wraps a sign-in payload in the service's data envelope; for example, {} becomes {"data":{}}.
FixtureAnswer loginAnswer(const QByteArray &data)
{
    return FixtureAnswer::json(200, "{\"data\":" + data + "}");
}

} // namespace

class AuthControllerTest : public QObject {
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    std::unique_ptr<DevServerProcess> m_server;
    // A scripted server that records every request it gets; each test resets its handler and its
    // record.
    HttpFixture m_fixture;

    QString serverUrl() const { return m_server->baseUrl().toString(); }

private Q_SLOTS:
    void initTestCase()
    {
        m_server = std::make_unique<DevServerProcess>(m_dir.filePath(QStringLiteral("dev.sqlite")),
                                                      qEnvironmentVariable("VEXO_DEV_SERVER_SEED"));
        QVERIFY2(m_server->start(), m_server->output().constData());
    }

    void init()
    {
        waitForTask(SecureTokenStorage().clearTokens());
        m_fixture.clearRequests();
        // The default answer is a 500, so any request a test did not script fails.
        m_fixture.setHandler([](const RecordedRequest &) { return FixtureAnswer::json(500, "{}"); });
    }

    void signInSavesTheTokensAndARestartRestoresThemWithoutARequest()
    {
        {
            auto registry = signedOutRegistry(serverUrl());
            QCOMPARE(registry->read(authProvider).dataValue(), std::optional<AuthSessionPtr>(nullptr));
            // Surrounding spaces and capitals in the email still sign in to the demo account.
            QVERIFY(waitForTask(registry->holder(authProvider).login(QStringLiteral("  Demo@VEXO.Test "), demoPassword)));
            const AuthSessionPtr session = *registry->read(authProvider).dataValue();
            QVERIFY(session);
            QCOMPARE(storedAccessToken(), std::optional<QString>(session->token));
            QCOMPARE(storedRefreshToken(), std::optional<QString>(session->refreshToken));
        }
        // A new run: the session comes back from the store, and nothing is asked of the service.
        auto restarted = signedOutRegistry(m_fixture.baseUrl());
        const AuthSessionPtr restored = *restarted->read(authProvider).dataValue();
        QVERIFY(restored);
        QCOMPARE(std::optional<QString>(restored->token), storedAccessToken());
        QVERIFY(m_fixture.requests().isEmpty());
    }

    void wrongCredentialsPassThroughSignedOutThenFail()
    {
        auto registry = signedOutRegistry(serverUrl());
        std::vector<Session> seen;
        ScreenRef screen(*registry, [] {});
        // Records each new state in the order the holder publishes it.
        screen.listen(authProvider, [&](const Session &, const Session &next) { seen.push_back(next); });

        QVERIFY(!waitForTask(registry->holder(authProvider).login(demoEmail, QStringLiteral("not the password"))));

        // The 401 answer first goes through the unauthorized rule, which publishes signed-out
        // data; only then does the attempt end in an error.
        QCOMPARE(seen.size(), size_t(3));
        QVERIFY(seen[0].isLoading());
        QVERIFY(seen[1].isData() && !*seen[1].dataValue()); // the 401 rule signed out first
        QVERIFY(seen[2].isError());
        try {
            std::rethrow_exception(seen[2].error());
        } catch (const AppException &e) {
            QCOMPARE(e.statusCode(), std::optional<int>(401));
        }
        QVERIFY(!storedAccessToken());
    }

    void aNewAttemptStartsWithThePreviousFailure()
    {
        auto registry = signedOutRegistry(serverUrl());
        auto &auth = registry->holder(authProvider);
        QVERIFY(!waitForTask(auth.login(demoEmail, QStringLiteral("wrong"))));
        // A new attempt is loading and still carries the error of the failed one until it ends.
        auto attempt = auth.login(demoEmail, demoPassword);
        QVERIFY(registry->read(authProvider).isLoading());
        QVERIFY(registry->read(authProvider).hasError());
        QVERIFY(waitForTask(std::move(attempt)));
        QVERIFY(!registry->read(authProvider).hasError());
    }

    void requestCarriesTheNormalizedEmailAndTheExactPassword()
    {
        auto registry = signedOutRegistry(m_fixture.baseUrl());
        m_fixture.setHandler([](const RecordedRequest &) {
            return loginAnswer(R"({"token":"t1","refresh_token":"r1","user":{"id":"u","email":"e","lang":"zh"}})");
        });
        // Capital I lower-cases to "i" whatever the user's locale (no dotless i).
        QVERIFY(waitForTask(registry->holder(authProvider).login(QStringLiteral(" \tIVY@Example.COM\n"), QStringLiteral(" pass word "))));
        QCOMPARE(m_fixture.requests().size(), 1);
        // The email is trimmed and lower-cased; the password is sent exactly as typed, spaces
        // included.
        QCOMPARE(m_fixture.requests()[0].body, QByteArray(R"({"email":"ivy@example.com","password":" pass word "})"));
        QCOMPARE(storedAccessToken(), std::optional<QString>(QStringLiteral("t1")));
    }

    void malformedSignInAnswersStoreNothing_data()
    {
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<QString>("member");
        // Each row breaks a single member, and the failure text must name that member in quotes.
        QTest::newRow("no refresh token") << QByteArray(R"({"token":"t","user":{"id":"u","email":"e","lang":"zh"}})") << "refresh_token";
        QTest::newRow("lang null") << QByteArray(R"({"token":"t","refresh_token":"r","user":{"id":"u","email":"e","lang":null}})") << "lang";
        QTest::newRow("no user") << QByteArray(R"({"token":"t","refresh_token":"r"})") << "user";
        QTest::newRow("token number") << QByteArray(R"({"token":1,"refresh_token":"r","user":{"id":"u","email":"e","lang":"zh"}})") << "token";
    }

    void malformedSignInAnswersStoreNothing()
    {
        QFETCH(QByteArray, data);
        QFETCH(QString, member);
        auto registry = signedOutRegistry(m_fixture.baseUrl());
        m_fixture.setHandler([data](const RecordedRequest &) { return loginAnswer(data); });
        QVERIFY(!waitForTask(registry->holder(authProvider).login(demoEmail, demoPassword)));
        const Session state = registry->read(authProvider);
        QVERIFY(state.isError());
        // The failure text is printed when the check fails.
        QVERIFY2(failureText(state.error()).contains(u'"' + member + u'"'), qPrintable(failureText(state.error())));
        QVERIFY(!storedAccessToken());
        QVERIFY(!storedRefreshToken());
    }

    void signOutWithoutNetworkStillEndsTheSession()
    {
        waitForTask(SecureTokenStorage().saveTokens(QStringLiteral("a"), QStringLiteral("r")));
        // Nothing listens on the closed port, so every request fails to connect.
        auto registry = signedOutRegistry(QStringLiteral("http://127.0.0.1:%1/v1").arg(HttpFixture::closedPort()));
        // The restore still succeeds, which shows it reads the store and sends no request.
        QVERIFY(*registry->read(authProvider).dataValue());
        // The sign-out request fails and its error reaches the caller, yet the session and both
        // stored tokens are gone.
        QVERIFY_THROWS_EXCEPTION(AppException, waitForTask(registry->holder(authProvider).logout()));
        QCOMPARE(registry->read(authProvider).dataValue(), std::optional<AuthSessionPtr>(nullptr));
        QVERIFY(!storedAccessToken());
        QVERIFY(!storedRefreshToken());
    }

    void signOutAnswered401IsNoFailure()
    {
        waitForTask(SecureTokenStorage().saveTokens(QStringLiteral("stale"), QStringLiteral("r")));
        // The server answers 401 to the sign-out, and logout() still completes without throwing.
        auto registry = signedOutRegistry(serverUrl()); // the server never issued "stale"
        waitForTask(registry->holder(authProvider).logout());
        QCOMPARE(registry->read(authProvider).dataValue(), std::optional<AuthSessionPtr>(nullptr));
        QVERIFY(!storedAccessToken());
    }

    void signOutRevokesTheSessionAtTheService()
    {
        auto registry = signedOutRegistry(serverUrl());
        QVERIFY(waitForTask(registry->holder(authProvider).login(demoEmail, demoPassword)));
        const QString token = (*registry->read(authProvider).dataValue())->token;
        waitForTask(registry->holder(authProvider).logout());
        QNetworkAccessManager network;
        // The old token, sent by hand to the server after sign-out, is refused, so it was revoked
        // at the service and not only dropped locally.
        const HttpAnswer answer = sendRequest(network, m_server->baseUrl(), "GET", QStringLiteral("/nodes"),
                                              std::nullopt, "Bearer " + token.toUtf8());
        QCOMPARE(answer.status, 401);
    }

    void onlyOneTokenStoredStartsSignedOutAndKeepsIt()
    {
        waitForTask(SecureTokenStorage().saveTokens(QStringLiteral("lonely"), QStringLiteral("r")));
        // The refresh token is deleted from the key store directly, leaving only the access token.
        waitForTask(KeychainKeyValueStore::shared()->remove(SecureTokenStorage::refreshTokenKey));
        auto registry = signedOutRegistry(m_fixture.baseUrl());
        // A restore needs both tokens; the lone access token is left in the store.
        QCOMPARE(registry->read(authProvider).dataValue(), std::optional<AuthSessionPtr>(nullptr));
        QCOMPARE(storedAccessToken(), std::optional<QString>(QStringLiteral("lonely")));
        // The lone token still goes out with the next sign-in request.
        waitForTask(registry->holder(authProvider).login(demoEmail, demoPassword));
        QCOMPARE(m_fixture.requests()[0].header("authorization"), std::optional<QByteArray>("Bearer lonely"));
    }

    // A request can outlive the registry that made its client; its 401 answer must then still end
    // in the usual failure without reaching for the registry.
    void aLateUnauthorizedAnswerOutlivesTheRegistry()
    {
        waitForTask(SecureTokenStorage().saveTokens(QStringLiteral("stale"), QStringLiteral("r")));
        m_fixture.setHandler([](const RecordedRequest &) { return FixtureAnswer::json(401, R"({"message":"Expired"})"); });
        // The unique_ptr is a temporary that dies at the end of this statement, so the registry is
        // gone just after login() has started its request.
        QCoro::Task<AuthSession> signIn = [](Registry *registry) {
            return registry->read(authServiceProvider)->login(demoEmail, demoPassword);
        }(signedOutRegistry(m_fixture.baseUrl()).get());
        try {
            waitForTask(std::move(signIn));
            QFAIL("a 401 answer must fail the sign-in");
        } catch (const AppException &e) {
            QCOMPARE(e.statusCode(), std::optional<int>(401));
        }
        // The 401 answer to the sign-in leaves the stored token that was there before removed.
        QVERIFY(!storedAccessToken());
    }

    void aSignOutRequestOutlivesTheService()
    {
        m_fixture.setHandler([](const RecordedRequest &) { return FixtureAnswer::json(500, R"({"message":"Try later"})"); });
        // Same shape as above for sign-out; the error message is taken from the 500 answer's body.
        QCoro::Task<void> signOut = [](Registry *registry) {
            return registry->read(authServiceProvider)->logout();
        }(signedOutRegistry(m_fixture.baseUrl()).get());
        try {
            waitForTask(std::move(signOut));
            QFAIL("a 500 answer must fail the sign-out");
        } catch (const AppException &e) {
            QCOMPARE(e.message(), QStringLiteral("Try later"));
        }
    }

    void anEmptyStoredTokenStillRestoresASession()
    {
        // An empty access token with a refresh token counts as a stored session.
        waitForTask(SecureTokenStorage().saveTokens(QString(), QStringLiteral("r")));
        auto registry = signedOutRegistry(m_fixture.baseUrl());
        const AuthSessionPtr restored = *registry->read(authProvider).dataValue();
        QVERIFY(restored);
        QCOMPARE(restored->token, QString());
        QCOMPARE(restored->refreshToken, QStringLiteral("r"));
        // ...but no request carries an empty bearer token.
        waitForTask(registry->holder(authProvider).login(demoEmail, demoPassword));
        QCOMPARE(m_fixture.requests().size(), 1);
        // Even with a session restored from an empty token, the request goes out with no
        // authorization header.
        QCOMPARE(m_fixture.requests()[0].header("authorization"), std::nullopt);
    }

    void handleUnauthorizedWhileSignedOutNotifiesNobody()
    {
        auto registry = signedOutRegistry(m_fixture.baseUrl());
        int rebuilds = 0;
        // The callback counts every rebuild that watching the auth provider causes.
        ScreenRef screen(*registry, [&] { ++rebuilds; });
        screen.watch(authProvider);
        // Already signed out: the unauthorized rule changes nothing, so no watcher is told.
        waitForTask(registry->holder(authProvider).handleUnauthorized());
        QCOMPARE(rebuilds, 0);
    }
};

QTEST_GUILESS_MAIN(AuthControllerTest)
#include "auth_controller_test.moc"
