// The API client against the real development server over loopback.

#include "dev_server_process.h"
#include "task_wait.h"

#include "core/api/api_client.h"
#include "core/api/api_endpoints.h"
#include "core/storage/secure_storage.h"

#include <QJsonArray>
#include <QTemporaryDir>
#include <QtTest>

using namespace vexo;

namespace {

// The demo account that the sign-in tests rely on; signsInThenSendsAuthenticatedRequests expects
// the development server to accept exactly these credentials.
const QString demoEmail = QStringLiteral("demo@vexo.test");
const QString demoPassword = QStringLiteral("vexo-demo-2024");

// Built outside the coroutine: GCC 12 cannot put a braced list of string literals in a coroutine frame.
OrderedJsonObject credentials(const QString &email, const QString &password)
{
    return {{"email", email}, {"password", password}};
}

// Parameters are taken by value so the coroutine frame owns them across the suspension at
// co_await; references could dangle once the caller's temporaries are gone.
QCoro::Task<QJsonObject> signIn(ApiClient *api, QString email, QString password)
{
    // Posts the credentials to the login route and requires a JSON object body; readDataObject
    // then extracts the object the token fields are read from.
    const HttpResponse response =
        co_await api->httpClient().post(ApiEndpoints::login, credentials(email, password), ExpectBody::Object);
    co_return readDataObject(response);
}

QCoro::Task<QJsonArray> fetchList(ApiClient *api, QString path)
{
    // The path is moved into the request, and the request sends no query parameters.
    co_return readDataArray(co_await api->httpClient().get(std::move(path), {}, ExpectBody::Object));
}

QCoro::Task<QJsonObject> fetchObject(ApiClient *api, QString path, HttpQuery query)
{
    co_return readDataObject(co_await api->httpClient().get(std::move(path), std::move(query), ExpectBody::Object));
}

// Only completion matters here; the logout response body is not inspected.
QCoro::Task<void> signOut(ApiClient *api)
{
    co_await api->httpClient().post(ApiEndpoints::logout);
}

} // namespace

class ApiDevServerTest : public QObject {
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    std::unique_ptr<DevServerProcess> m_server;
    std::unique_ptr<ApiClient> m_api;
    // Counts runs of the unauthorized callback; init resets it so each test sees only its own 401
    // handling.
    int m_unauthorizedCalls = 0;

    // Completes at once after counting, so the client's 401 path is observed without any real
    // re-authentication.
    static QCoro::Task<void> onUnauthorized(ApiDevServerTest *self)
    {
        ++self->m_unauthorizedCalls;
        co_return;
    }

    // Signs in with the demo account and keeps the tokens, as a sign-in would.
    QString signInAndStore()
    {
        // Goes through ApiClient::guarded, like the other requests, so a failed sign-in would
        // surface as an AppException.
        const QJsonObject data = waitForTask(ApiClient::guarded(signIn(m_api.get(), demoEmail, demoPassword)));
        const QString token = data.value("token").toString();
        waitForTask(SecureTokenStorage().saveTokens(token, data.value("refresh_token").toString()));
        return token;
    }

    // Returns the AppException the guarded task throws; if the task succeeds instead, qFatal
    // aborts the run, so the function never falls off its end without a value.
    template <class T>
    AppException failureOf(QCoro::Task<T> task)
    {
        try {
            waitForTask(ApiClient::guarded(std::move(task)));
        } catch (const AppException &failure) {
            return failure;
        }
        qFatal("the request should have failed");
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        // The database file lives in the temporary directory, so each run gets a fresh database;
        // the seed comes from the environment.
        m_server = std::make_unique<DevServerProcess>(m_dir.filePath("dev.sqlite"), qEnvironmentVariable("VEXO_DEV_SERVER_SEED"));
        // On failure the server's captured output becomes the test message.
        QVERIFY2(m_server->start(), m_server->output().constData());
    }

    void init()
    {
        // Clears stored tokens and builds a fresh client before every test, so tokens from one
        // test cannot authenticate or disturb the next.
        waitForTask(SecureTokenStorage().clearTokens());
        m_unauthorizedCalls = 0;
        m_api = std::make_unique<ApiClient>(std::make_shared<SecureTokenStorage>(), [this] { return onUnauthorized(this); },
                                            m_server->baseUrl().toString());
    }

    // Stops the server process once all tests have run.
    void cleanupTestCase() { m_server.reset(); }

    void signsInThenSendsAuthenticatedRequests()
    {
        const QString token = signInAndStore();
        QVERIFY(!token.isEmpty());

        const QJsonArray nodes = waitForTask(ApiClient::guarded(fetchList(m_api.get(), ApiEndpoints::nodes)));
        QVERIFY(!nodes.isEmpty());
        QVERIFY(nodes.first().toObject().value("id").isString());

        const QJsonObject subscription =
            waitForTask(ApiClient::guarded(fetchObject(m_api.get(), ApiEndpoints::subscription, {})));
        QCOMPARE(subscription.value("status").toString(), QStringLiteral("active"));
        // Successful authenticated calls must not trigger the unauthorized callback.
        QCOMPARE(m_unauthorizedCalls, 0);
    }

    void wrongPasswordIsA401WithTheServersMessage()
    {
        // A token left from an earlier session goes out with the sign-in and is cleared by the 401.
        waitForTask(SecureTokenStorage().saveTokens("left-over", "left-over-refresh"));
        const AppException failure = failureOf(signIn(m_api.get(), demoEmail, "not the password"));
        QCOMPARE(failure.statusCode(), 401);
        QCOMPARE(failure.message(), QStringLiteral("Wrong e-mail address or password"));
        QCOMPARE(m_unauthorizedCalls, 1);
        // A 401 must clear both stored tokens, not only the access token.
        QCOMPARE(waitForTask(SecureTokenStorage().readAccessToken()), std::nullopt);
        QCOMPARE(waitForTask(SecureTokenStorage().readRefreshToken()), std::nullopt);
    }

    void aSignedOutTokenEndsTheSession()
    {
        const QString token = signInAndStore();
        waitForTask(ApiClient::guarded(signOut(m_api.get())));
        // The store still holds the revoked token, as after a sign-out whose deletion has not run yet.
        QCOMPARE(waitForTask(SecureTokenStorage().readAccessToken()), token);

        // The revoked token is still sent, so the server rejects it; the client then runs the
        // callback once and clears the store.
        const AppException failure = failureOf(fetchList(m_api.get(), ApiEndpoints::nodes));
        QCOMPARE(failure.statusCode(), 401);
        QVERIFY(!failure.message().isEmpty());
        QCOMPARE(m_unauthorizedCalls, 1);
        QCOMPARE(waitForTask(SecureTokenStorage().readAccessToken()), std::nullopt);
    }

    // The node id reaches the server as the one segment of the configuration route.
    void aNodeIdStaysOneSegment()
    {
        signInAndStore();
        const AppException failure =
            failureOf(fetchObject(m_api.get(), ApiEndpoints::nodeConfig("sg-singapore?x=1#y"), {{"device_id", "d"}}));
        QCOMPARE(failure.statusCode(), 404);
        QCOMPARE(failure.message(), QStringLiteral("Node not found"));
        QCOMPARE(m_unauthorizedCalls, 0);
    }
};

// Runs the tests under a non-GUI application, which is enough for network and coroutine events.
QTEST_GUILESS_MAIN(ApiDevServerTest)
#include "api_dev_server_test.moc"
