// The API client against a loopback HTTP server, with the session's tokens in the real secure store.

#include "http_fixture.h"
#include "task_wait.h"

#include "core/api/api_client.h"
#include "core/api/api_endpoints.h"
#include "core/storage/secure_storage.h"

#include <QJsonArray>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QtTest>

#include <qcoro/qcorotask.h>

using namespace vexo;

namespace {

// The real token store, with a log of what happened and failures to force on demand.
class RecordingTokenStorage final : public TokenStorage {
public:
    // The test reads this list through m_log, so clearTokens entries and the unauthorized
    // handler's entry land in one list and their order can be compared.
    QStringList log;
    // Counts every read attempt, including the ones that throw, so a test can prove the token is
    // read once per request.
    int accessReads = 0;
    // When set, readAccessToken throws StorageFailure before touching the real store.
    bool failReads = false;
    // When set, clearTokens logs "clear started" and then throws, leaving the stored tokens in
    // place.
    bool failClears = false;

    // The count and the forced failure sit in front of the real read. Because the body has a
    // co_await, the throw is stored in the task and surfaces where the task is awaited.
    QCoro::Task<std::optional<QString>> readAccessToken() override
    {
        ++accessReads;
        if (failReads)
            throw StorageFailure(QStringLiteral("keyring unavailable"));
        co_return co_await m_real.readAccessToken();
    }
    // Passes straight through without logging; it is no coroutine itself and returns the real
    // store's task.
    QCoro::Task<std::optional<QString>> readRefreshToken() override { return m_real.readRefreshToken(); }
    QCoro::Task<void> saveTokens(QString accessToken, QString refreshToken) override
    {
        return m_real.saveTokens(std::move(accessToken), std::move(refreshToken));
    }
    // The two log lines around the real clear let tests check that clearing started and finished
    // before the unauthorized handler ran.
    QCoro::Task<void> clearTokens() override
    {
        log.append(QStringLiteral("clear started"));
        if (failClears)
            throw StorageFailure(QStringLiteral("keyring unavailable"));
        co_await m_real.clearTokens();
        log.append(QStringLiteral("clear finished"));
    }

private:
    // The tests write and read tokens through separate SecureTokenStorage objects and expect this
    // one to see the same values.
    SecureTokenStorage m_real;
};

// What a caller would see: the AppException of the guarded request, or the defect that escaped.
struct Outcome {
    // runGuarded sets exactly one of succeeded, failure and escaped.
    bool succeeded = false;
    HttpResponse response;
    std::optional<AppException> failure;
    // Holds anything that is not an AppException, so a test can rethrow it and check its type.
    std::exception_ptr escaped;
};

// Turns a send into a task that guarded() can wrap. The request parameter is taken by value, so it
// lives in the coroutine frame rather than in the caller's temporary.
QCoro::Task<HttpResponse> sendRequest(HttpClient *client, HttpRequest request)
{
    co_return co_await client->send(std::move(request));
}

// Blocks on the guarded request with waitForTask and sorts the result into an Outcome, so tests
// can assert on what a caller of ApiClient::guarded would see.
Outcome runGuarded(ApiClient &api, HttpRequest request)
{
    Outcome outcome;
    try {
        // The request goes through the ApiClient's own HttpClient, so the stored token is attached
        // and a 401 runs the session hooks, as the tests below expect.
        outcome.response = waitForTask(ApiClient::guarded(sendRequest(&api.httpClient(), std::move(request))));
        outcome.succeeded = true;
    } catch (const AppException &failure) {
        outcome.failure = failure;
    } catch (...) {
        outcome.escaped = std::current_exception();
    }
    return outcome;
}

// Asks for an object body, then takes its "data" member with readDataObject; a failure in either
// step is thrown from the task.
QCoro::Task<QJsonObject> fetchDataObject(HttpClient *client, QString path)
{
    const HttpResponse response = co_await client->get(std::move(path), {}, ExpectBody::Object);
    co_return readDataObject(response);
}

// Sends the same request, but the "data" member must be a list; the outer body must still be an
// object.
QCoro::Task<QJsonArray> fetchDataArray(HttpClient *client, QString path)
{
    const HttpResponse response = co_await client->get(std::move(path), {}, ExpectBody::Object);
    co_return readDataArray(response);
}

} // namespace

// init() gives every test function a fresh loopback server, recording token store and ApiClient,
// and cleanup() destroys them again.
class ApiClientTest : public QObject {
    Q_OBJECT

private:
    std::shared_ptr<RecordingTokenStorage> m_tokens;
    std::unique_ptr<HttpFixture> m_server;
    std::unique_ptr<ApiClient> m_api;
    // Counts how often onUnauthorized ran in the current test; init() resets it.
    int m_unauthorizedCalls = 0;
    // Makes onUnauthorized throw after logging, to test a failing callback.
    bool m_unauthorizedFails = false;
    // Points into m_tokens->log, so it is valid only between init() and cleanup().
    QStringList *m_log = nullptr;

    // A static coroutine taking self, because the lambda handed to ApiClient must return this
    // task. It reads a fresh store to record whether the tokens were already cleared when it ran.
    static QCoro::Task<void> onUnauthorized(ApiClientTest *self)
    {
        ++self->m_unauthorizedCalls;
        // What the session controller would find at this point.
        SecureTokenStorage store;
        const auto access = co_await store.readAccessToken();
        const auto refresh = co_await store.readRefreshToken();
        // "gone" is logged only if both tokens are absent, which shows that clearing came before
        // the callback.
        self->m_log->append(QStringLiteral("unauthorized ran, tokens %1").arg(access || refresh ? "present" : "gone"));
        if (self->m_unauthorizedFails)
            throw InvalidStateError(QStringLiteral("handler broke"));
    }

    void storeTokens(const QString &access, const QString &refresh)
    {
        // Writes through a separate store, not m_tokens, so it adds no log entry and no read
        // count.
        waitForTask(SecureTokenStorage().saveTokens(access, refresh));
    }

    // Reads the persisted value directly, bypassing the recorder's counter.
    std::optional<QString> storedAccessToken() { return waitForTask(SecureTokenStorage().readAccessToken()); }
    std::optional<QString> storedRefreshToken() { return waitForTask(SecureTokenStorage().readRefreshToken()); }

    // ExpectBody::Any accepts any body kind as a success; the tests that need an object pass
    // ExpectBody::Object.
    Outcome get(const QString &path, ExpectBody expect = ExpectBody::Any)
    {
        return runGuarded(*m_api, {.method = "GET", .path = path, .expect = expect});
    }

private Q_SLOTS:
    void init()
    {
        // The secure store outlives each test, so tokens left by the previous test are removed
        // first.
        waitForTask(SecureTokenStorage().clearTokens());
        m_tokens = std::make_shared<RecordingTokenStorage>();
        m_log = &m_tokens->log;
        m_server = std::make_unique<HttpFixture>();
        m_unauthorizedCalls = 0;
        m_unauthorizedFails = false;
        // The handler lambda captures this; cleanup() destroys the client before the fixture's
        // other members.
        m_api = std::make_unique<ApiClient>(m_tokens, [this] { return onUnauthorized(this); }, m_server->baseUrl());
    }

    void cleanup()
    {
        // The client is reset before the server and the token store it uses.
        m_api.reset();
        m_server.reset();
        m_tokens.reset();
    }

    // --- URLs and paths ---------------------------------------------------------------------

    void joinsUrls_data()
    {
        QTest::addColumn<QString>("base");
        QTest::addColumn<QString>("path");
        QTest::addColumn<HttpQuery>("query");
        QTest::addColumn<QByteArray>("expected");

        QTest::newRow("plain") << "http://127.0.0.1:8787/v1" << "/nodes" << HttpQuery{}
                               << QByteArray("http://127.0.0.1:8787/v1/nodes");
        // The trailing slash of the base and the leading slash of the path collapse to one.
        QTest::newRow("base with trailing slash") << "https://api.vexo-vpn.example/v1/" << "/auth/login" << HttpQuery{}
                                                  << QByteArray("https://api.vexo-vpn.example/v1/auth/login");
        // Runs of slashes after the scheme collapse to one, in the base and in the path alike.
        QTest::newRow("doubled slashes after the scheme") << "https://api.vexo-vpn.example//v1" << "//nodes///x"
                                                          << HttpQuery{} << QByteArray("https://api.vexo-vpn.example/v1/nodes/x");
        // Every reserved character in a value is percent-encoded, including '+' and '/', and é
        // becomes its UTF-8 bytes %C3%A9.
        QTest::newRow("query values encoded")
            << "http://h/v1" << "/nodes/n1/config" << HttpQuery{{"device_id", "a b&c=d+e/\u00e9#"}}
            << QByteArray("http://h/v1/nodes/n1/config?device_id=a%20b%26c%3Dd%2Be%2F%C3%A9%23");
        // Parameters are written in the given order, not sorted.
        QTest::newRow("query order kept") << "http://h/v1" << "/x" << HttpQuery{{"b", "2"}, {"a", "1"}}
                                          << QByteArray("http://h/v1/x?b=2&a=1");
        // Escapes already in the path are kept as they are, neither decoded nor encoded twice.
        QTest::newRow("encoded segment kept") << "http://h/v1" << "/nodes/a%2Fb%3F/config" << HttpQuery{}
                                              << QByteArray("http://h/v1/nodes/a%2Fb%3F/config");
    }

    void joinsUrls()
    {
        QFETCH(QString, base);
        QFETCH(QString, path);
        QFETCH(HttpQuery, query);
        QFETCH(QByteArray, expected);
        // Compares the encoded bytes, so any difference in escaping shows up.
        QCOMPARE(HttpClient::joinUrl(base, path, query).toEncoded(), expected);
    }

    // Checks only the shape of the default URL: an http or https scheme, a host, and the path /v1.
    void defaultBaseUrlIsTheVersionOnePath()
    {
        const QUrl url(ApiClient::_defaultBaseUrl());
        QVERIFY(url.scheme() == "https" || url.scheme() == "http");
        QVERIFY(!url.host().isEmpty());
        QCOMPARE(url.path(), QStringLiteral("/v1"));
    }

    void nodeConfigPathKeepsTheIdInOneSegment_data()
    {
        QTest::addColumn<QString>("nodeId");
        QTest::addColumn<QByteArray>("requestTarget");

        // Unreserved characters pass through unescaped.
        QTest::newRow("unreserved") << "de-fra.1_~X" << QByteArray("/v1/nodes/de-fra.1_~X/config");
        QTest::newRow("slash") << "a/b" << QByteArray("/v1/nodes/a%2Fb/config");
        // Escaping '/' keeps "../" inside one segment, so the id cannot reach another endpoint.
        QTest::newRow("climbing") << "../../auth/login" << QByteArray("/v1/nodes/..%2F..%2Fauth%2Flogin/config");
        QTest::newRow("query and fragment") << "x?y=1#z" << QByteArray("/v1/nodes/x%3Fy%3D1%23z/config");
        // An id that already looks escaped is escaped again: '%' becomes %25.
        QTest::newRow("percent") << "%2F" << QByteArray("/v1/nodes/%252F/config");
        QTest::newRow("space and non-ASCII") << "j\u00f6 1" << QByteArray("/v1/nodes/j%C3%B6%201/config");
        // Three dots form an ordinary segment; only "", "." and ".." are refused, as the next test
        // shows.
        QTest::newRow("three dots") << "..." << QByteArray("/v1/nodes/.../config");
    }

    void nodeConfigPathKeepsTheIdInOneSegment()
    {
        QFETCH(QString, nodeId);
        QFETCH(QByteArray, requestTarget);
        const Outcome outcome = get(ApiEndpoints::nodeConfig(nodeId));
        QVERIFY(outcome.succeeded);
        QCOMPARE(m_server->requests().size(), 1);
        // The target the server receives includes the /v1 prefix of the base URL.
        QCOMPARE(m_server->requests().first().target, requestTarget);
    }

    void nodeConfigRefusesIdsThatAreNoSegment_data()
    {
        QTest::addColumn<QString>("nodeId");
        QTest::newRow("empty") << "";
        QTest::newRow("dot") << ".";
        QTest::newRow("dot dot") << "..";
    }

    void nodeConfigRefusesIdsThatAreNoSegment()
    {
        QFETCH(QString, nodeId);
        // These ids would leave no segment or change the path, so nodeConfig throws before any
        // request is made.
        QVERIFY_THROWS_EXCEPTION(InvalidArgumentError, ApiEndpoints::nodeConfig(nodeId));
    }

    // --- Bearer token -----------------------------------------------------------------------

    void sendsBearerTokenOnlyWhenOneIsStored_data()
    {
        QTest::addColumn<std::optional<QString>>("stored");
        QTest::addColumn<std::optional<QByteArray>>("authorization");

        QTest::newRow("none stored") << std::optional<QString>() << std::optional<QByteArray>();
        // An empty stored token counts as none: no Authorization header is sent.
        QTest::newRow("empty") << std::optional<QString>(QString()) << std::optional<QByteArray>();
        QTest::newRow("token") << std::optional<QString>("tok-1") << std::optional<QByteArray>("Bearer tok-1");
    }

    void sendsBearerTokenOnlyWhenOneIsStored()
    {
        QFETCH(std::optional<QString>, stored);
        QFETCH(std::optional<QByteArray>, authorization);
        if (stored)
            storeTokens(*stored, QStringLiteral("refresh-1"));

        // A POST with a body, so both the target and the body can be searched for the refresh
        // token.
        QVERIFY(runGuarded(*m_api, {.method = "POST", .path = "/auth/login", .body = OrderedJsonObject{{"email", "a@b.c"}}}).succeeded);
        QCOMPARE(m_server->requests().first().header("Authorization"), authorization);
        // The refresh token never leaves the client.
        QVERIFY(!m_server->requests().first().target.contains("refresh"));
        QVERIFY(!m_server->requests().first().body.contains("refresh"));
    }

    // The token is read from storage for each request, not cached. A change or a clear between
    // requests is seen by the next request, and accessReads counts exactly three reads.
    void readsTheTokenAgainForEveryRequest()
    {
        storeTokens(QStringLiteral("first"), QStringLiteral("r"));
        QVERIFY(get("/nodes").succeeded);
        storeTokens(QStringLiteral("second"), QStringLiteral("r"));
        QVERIFY(get("/nodes").succeeded);
        waitForTask(SecureTokenStorage().clearTokens());
        QVERIFY(get("/nodes").succeeded);

        const auto &requests = m_server->requests();
        QCOMPARE(requests.size(), 3);
        QCOMPARE(requests[0].header("Authorization"), QByteArray("Bearer first"));
        QCOMPARE(requests[1].header("Authorization"), QByteArray("Bearer second"));
        QCOMPARE(requests[2].header("Authorization"), std::nullopt);
        QCOMPARE(m_tokens->accessReads, 3);
    }

    // --- The 401 rule -----------------------------------------------------------------------

    void unauthorizedEndsTheSessionBeforeTheCallerHears_data()
    {
        QTest::addColumn<bool>("withChallenge");
        QTest::newRow("plain 401") << false;
        // Qt's own authentication handling must not swallow the answer.
        QTest::newRow("401 with WWW-Authenticate") << true;
    }

    // The expected log order: the store is cleared, then the callback runs and already finds the
    // tokens gone, and only then does the guarded call hand its failure to the caller.
    void unauthorizedEndsTheSessionBeforeTheCallerHears()
    {
        QFETCH(bool, withChallenge);
        storeTokens(QStringLiteral("stale"), QStringLiteral("r"));
        m_server->setHandler([withChallenge](const RecordedRequest &) {
            FixtureAnswer answer = FixtureAnswer::json(401, R"({"message":"Session expired"})");
            if (withChallenge)
                answer.headers.append(std::pair<QByteArray, QByteArray>("WWW-Authenticate", "Bearer realm=\"vexo\""));
            return answer;
        });

        const Outcome outcome = get("/user/subscription");
        m_log->append(QStringLiteral("caller saw the failure"));

        QVERIFY(outcome.failure);
        // The server's "message" member becomes the AppException message, and the status 401 is
        // kept.
        QCOMPARE(outcome.failure->message(), QStringLiteral("Session expired"));
        QCOMPARE(outcome.failure->statusCode(), 401);
        QCOMPARE(*m_log, QStringList({"clear started", "clear finished", "unauthorized ran, tokens gone",
                                      "caller saw the failure"}));
        QCOMPARE(m_unauthorizedCalls, 1);
        QCOMPARE(storedAccessToken(), std::nullopt);
        QCOMPARE(storedRefreshToken(), std::nullopt);
    }

    void otherErrorsLeaveTheSessionAlone_data()
    {
        QTest::addColumn<int>("status");
        QTest::newRow("403") << 403;
        QTest::newRow("404") << 404;
        QTest::newRow("500") << 500;
    }

    // These statuses fail the request but clear nothing and call nothing, so m_log stays empty
    // because clearTokens never started.
    void otherErrorsLeaveTheSessionAlone()
    {
        QFETCH(int, status);
        storeTokens(QStringLiteral("kept"), QStringLiteral("kept-r"));
        m_server->setHandler([status](const RecordedRequest &) { return FixtureAnswer::json(status, R"({"message":"no"})"); });

        const Outcome outcome = get("/nodes");
        QVERIFY(outcome.failure);
        QCOMPARE(outcome.failure->statusCode(), status);
        QCOMPARE(m_unauthorizedCalls, 0);
        QVERIFY(m_log->isEmpty());
        QCOMPARE(storedAccessToken(), QStringLiteral("kept"));
        QCOMPARE(storedRefreshToken(), QStringLiteral("kept-r"));
    }

    // Both requests are in flight at once, and each 401 runs the full sign-out, so the callback
    // runs twice rather than being merged.
    void twoUnauthorizedAnswersBothEndTheSession()
    {
        storeTokens(QStringLiteral("stale"), QStringLiteral("r"));
        m_server->setHandler([](const RecordedRequest &) { return FixtureAnswer::json(401, "{}"); });

        // QCoro tasks start eagerly, so both requests are sent before either is waited on.
        QCoro::Task<HttpResponse> first = m_api->httpClient().get("/nodes");
        QCoro::Task<HttpResponse> second = m_api->httpClient().get("/user/subscription");
        for (QCoro::Task<HttpResponse> *task : {&first, &second}) {
            try {
                waitForTask(std::move(*task));
                QFAIL("a 401 answer must fail the request");
            } catch (const HttpFailure &failure) {
                QCOMPARE(failure.response()->statusCode, 401);
            }
        }
        QCOMPARE(m_unauthorizedCalls, 2);
        QCOMPARE(storedAccessToken(), std::nullopt);
    }

    // A step of a hook that fails still ends the request, with a failure.
    void failingHooksStillEndTheRequest_data()
    {
        QTest::addColumn<QString>("failing");
        QTest::addColumn<int>("expectedStatus"); // -1: none
        QTest::addColumn<int>("expectedCallbacks");
        QTest::addColumn<int>("expectedRequests");

        // A failing token read stops before anything is sent, so there is no status and no
        // callback, and the message is the storage error's.
        QTest::newRow("reading the token") << "read" << -1 << 0 << 0;
        // A failing clear still reaches the callback and still reports the server's 401 and
        // message.
        QTest::newRow("clearing the tokens") << "clear" << 401 << 1 << 1;
        // A throwing callback does not replace the 401 failure that the caller receives.
        QTest::newRow("the unauthorized callback") << "callback" << 401 << 1 << 1;
    }

    void failingHooksStillEndTheRequest()
    {
        QFETCH(QString, failing);
        QFETCH(int, expectedStatus);
        QFETCH(int, expectedCallbacks);
        QFETCH(int, expectedRequests);
        m_tokens->failReads = failing == "read";
        m_tokens->failClears = failing == "clear";
        m_unauthorizedFails = failing == "callback";
        m_server->setHandler([](const RecordedRequest &) { return FixtureAnswer::json(401, R"({"message":"Signed out"})"); });

        const Outcome outcome = get("/nodes");
        QVERIFY(outcome.failure);
        QCOMPARE(outcome.failure->statusCode().value_or(-1), expectedStatus);
        if (expectedStatus == 401)
            QCOMPARE(outcome.failure->message(), QStringLiteral("Signed out"));
        else
            QVERIFY2(outcome.failure->message().contains("keyring unavailable"), qPrintable(outcome.failure->message()));
        QCOMPARE(m_unauthorizedCalls, expectedCallbacks);
        QCOMPARE(m_server->requests().size(), expectedRequests);
    }

    // --- Failures into AppException ---------------------------------------------------------

    void formatsFailedAnswers_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("contentType");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("message"); // empty: the client's description of the status
        QTest::addColumn<int>("expectedStatus");

        const QByteArray json = "application/json";
        QTest::newRow("402 with message") << 402 << json << QByteArray(R"({"message":"Subscription expired"})")
                                          << "Subscription expired" << 402;
        // A JSON object without a "message" member falls back to the client's explanation of the
        // status.
        QTest::newRow("402 without message") << 402 << json << QByteArray(R"({"error":"x"})") << QString() << 402;
        // A null message is treated as missing.
        QTest::newRow("message null") << 402 << json << QByteArray(R"({"message":null})") << QString() << 402;
        // The message is read only under a JSON content type; a text/plain body is ignored even
        // when it holds JSON.
        QTest::newRow("text body") << 500 << QByteArray("text/plain") << QByteArray(R"({"message":"hidden"})")
                                   << QString() << 500;
        QTest::newRow("no content type") << 500 << QByteArray() << QByteArray(R"({"message":"hidden"})") << QString() << 500;
        // Any +json type, with parameters, counts as JSON.
        QTest::newRow("problem+json") << 409 << QByteArray("application/problem+json; charset=utf-8")
                                      << QByteArray(R"({"message":"Conflict here"})") << "Conflict here" << 409;
        // The type is matched without regard to case, and text/json is accepted.
        QTest::newRow("text/json") << 503 << QByteArray("Text/JSON") << QByteArray(R"({"message":"Down"})") << "Down" << 503;
        QTest::newRow("empty JSON body") << 400 << json << QByteArray() << QString() << 400;
        // A top-level list, an empty body and broken JSON give no message either.
        QTest::newRow("list body") << 400 << json << QByteArray(R"([{"message":"x"}])") << QString() << 400;
        QTest::newRow("broken JSON") << 502 << json << QByteArray(R"({"message":)") << QString() << 502;
        QTest::newRow("redirect without target") << 300 << json << QByteArray("{}") << QString() << 300;
        // A status outside the standard classes still yields a failure carrying that status.
        QTest::newRow("non-standard status") << 799 << json << QByteArray("{}") << QString() << 799;
    }

    void formatsFailedAnswers()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, contentType);
        QFETCH(QByteArray, body);
        QFETCH(QString, message);
        QFETCH(int, expectedStatus);
        m_server->setHandler([=](const RecordedRequest &) {
            FixtureAnswer answer{status, {}, body, false};
            if (!contentType.isEmpty())
                answer.headers.append(std::pair<QByteArray, QByteArray>("Content-Type", contentType));
            return answer;
        });

        const Outcome outcome = get("/nodes", ExpectBody::Object);
        QVERIFY(outcome.failure);
        QCOMPARE(outcome.failure->statusCode(), expectedStatus);
        QCOMPARE(outcome.failure->message(), message.isEmpty() ? HttpClient::statusExplanation(status) : message);
        // toString() equals message(), so no status prefix or other text is added.
        QCOMPARE(outcome.failure->toString(), outcome.failure->message());
    }

    void describesStatusesByClass_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("kind");
        QTest::newRow("101") << 101 << "informational";
        QTest::newRow("304") << 304 << "redirection";
        QTest::newRow("402") << 402 << "client error";
        QTest::newRow("500") << 500 << "server error";
        QTest::newRow("799") << 799 << "non-standard";
        QTest::newRow("99") << 99 << "non-standard";
    }

    void describesStatusesByClass()
    {
        QFETCH(int, status);
        QFETCH(QString, kind);
        const QString text = HttpClient::statusExplanation(status);
        // The explanation names the number and its class in parentheses, and spans at least two
        // lines. For example, 402 gives text containing "402" and "(client error)", and 99 and
        // 799, outside 1xx to 5xx, are "(non-standard)".
        QVERIFY2(text.contains(QString::number(status)) && text.contains("(" + kind + ")"), qPrintable(text));
        QVERIFY(text.count('\n') >= 1);
    }

    void aMessageThatIsNoTextIsADefect_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::newRow("number") << QByteArray(R"({"message":7})");
        QTest::newRow("object") << QByteArray(R"({"message":{"text":"x"}})");
        QTest::newRow("list") << QByteArray(R"({"message":["x"]})");
    }

    void aMessageThatIsNoTextIsADefect()
    {
        QFETCH(QByteArray, body);
        m_server->setHandler([body](const RecordedRequest &) { return FixtureAnswer::json(402, body); });
        const Outcome outcome = get("/nodes");
        QVERIFY(!outcome.failure);
        // A "message" that exists but is no string is not turned into an AppException: a
        // TypeConversionError escapes the guard.
        QVERIFY_THROWS_EXCEPTION(TypeConversionError, std::rethrow_exception(outcome.escaped));
    }

    // A successful answer that is not the JSON object the caller asked for.
    void unusableSuccessBodiesFailWithoutAnswer_data()
    {
        QTest::addColumn<QByteArray>("contentType");
        QTest::addColumn<QByteArray>("body");
        QTest::newRow("list") << QByteArray("application/json") << QByteArray("[1,2]");
        QTest::newRow("number") << QByteArray("application/json") << QByteArray("42");
        QTest::newRow("JSON text") << QByteArray("application/json") << QByteArray(R"("data")");
        // A text body fails the object expectation even when it looks like JSON.
        QTest::newRow("plain text") << QByteArray("text/plain") << QByteArray(R"({"data":{}})");
        QTest::newRow("empty text") << QByteArray("text/html") << QByteArray();
        QTest::newRow("broken JSON") << QByteArray("application/json") << QByteArray("{\"data\":");
    }

    void unusableSuccessBodiesFailWithoutAnswer()
    {
        QFETCH(QByteArray, contentType);
        QFETCH(QByteArray, body);
        m_server->setHandler([=](const RecordedRequest &) { return FixtureAnswer::json(200, body, contentType); });
        const Outcome outcome = get("/nodes", ExpectBody::Object);
        QVERIFY(outcome.failure);
        // The failure has the generic message and no status, although the server answered 200.
        QCOMPARE(outcome.failure->message(), QStringLiteral("Network request failed"));
        QCOMPARE(outcome.failure->statusCode(), std::nullopt);

        // Without the request for an object the same answer is a success.
        QVERIFY(get("/nodes").succeeded);
    }

    void decodesBodiesByContentType_data()
    {
        QTest::addColumn<QByteArray>("contentType");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("kind");
        QTest::addColumn<QJsonValue>("json");

        // Kinds are compared as ints, so the data columns need no registered enum type.
        const int absent = int(HttpBody::Kind::Absent), json = int(HttpBody::Kind::Json), text = int(HttpBody::Kind::Text);
        QTest::newRow("object") << QByteArray("application/json") << QByteArray(R"({"a":1})") << json
                                << QJsonValue(QJsonObject{{"a", 1}});
        QTest::newRow("with charset") << QByteArray("application/json; charset=utf-8") << QByteArray("[true]") << json
                                      << QJsonValue(QJsonArray{true});
        // Any application/...+json type counts as JSON, and any JSON value is accepted, here the
        // number 3.
        QTest::newRow("vendor +json") << QByteArray("application/vnd.vexo+json") << QByteArray("3") << json << QJsonValue(3);
        // Under a JSON type, an empty body or a literal null gives an absent body rather than a
        // JSON null.
        QTest::newRow("empty JSON is absent") << QByteArray("application/json") << QByteArray() << absent << QJsonValue();
        QTest::newRow("null is absent") << QByteArray("application/json") << QByteArray("null") << absent << QJsonValue();
        QTest::newRow("plain text") << QByteArray("text/plain") << QByteArray(R"({"a":1})") << text << QJsonValue();
        // A subtype that merely starts with "json" is treated as text.
        QTest::newRow("not quite JSON type") << QByteArray("application/jsonp") << QByteArray("{}") << text << QJsonValue();
        QTest::newRow("no content type") << QByteArray() << QByteArray("x") << text << QJsonValue();
        // A leading UTF-8 byte-order mark is skipped before parsing.
        QTest::newRow("UTF-8 byte-order mark") << QByteArray("application/json") << QByteArray("\xEF\xBB\xBF{\"a\":1}")
                                               << json << QJsonValue(QJsonObject{{"a", 1}});
    }

    void decodesBodiesByContentType()
    {
        QFETCH(QByteArray, contentType);
        QFETCH(QByteArray, body);
        QFETCH(int, kind);
        QFETCH(QJsonValue, json);
        m_server->setHandler([=](const RecordedRequest &) {
            FixtureAnswer answer{200, {}, body, false};
            if (!contentType.isEmpty())
                answer.headers.append(std::pair<QByteArray, QByteArray>("Content-Type", contentType));
            return answer;
        });
        const Outcome outcome = get("/nodes");
        QVERIFY(outcome.succeeded);
        QCOMPARE(outcome.response.statusCode, 200);
        QCOMPARE(int(outcome.response.body.kind()), kind);
        if (kind == int(HttpBody::Kind::Json))
            QCOMPARE(outcome.response.body.json(), json);
        if (kind == int(HttpBody::Kind::Text))
            QCOMPARE(outcome.response.body.text(), QString::fromUtf8(body));
    }

    void readsTheEnvelope_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("asList");
        QTest::addColumn<QString>("error"); // empty: success

        QTest::newRow("object") << QByteArray(R"({"data":{"id":"n1"},"meta":1})") << false << QString();
        QTest::newRow("list") << QByteArray(R"({"data":[{"id":"n1"}]})") << true << QString();
        // The message names the member, the type it must have and what was found, with "missing"
        // and "null" as their own cases.
        QTest::newRow("list where an object is expected")
            << QByteArray(R"({"data":[]})") << false << R"(Member "data" must be an object, but is a list)";
        QTest::newRow("object where a list is expected")
            << QByteArray(R"({"data":{}})") << true << R"(Member "data" must be a list, but is an object)";
        QTest::newRow("no data") << QByteArray(R"({"ok":true})") << false << R"(Member "data" must be an object, but is missing)";
        QTest::newRow("null data") << QByteArray(R"({"data":null})") << true << R"(Member "data" must be a list, but is null)";
        // An absent body reads as a missing "data" member.
        QTest::newRow("absent body") << QByteArray() << false << R"(Member "data" must be an object, but is missing)";
    }

    void readsTheEnvelope()
    {
        QFETCH(QByteArray, body);
        QFETCH(bool, asList);
        QFETCH(QString, error);
        m_server->setHandler([body](const RecordedRequest &) { return FixtureAnswer::json(200, body); });

        try {
            if (asList) {
                const QJsonArray data = waitForTask(ApiClient::guarded(fetchDataArray(&m_api->httpClient(), "/nodes")));
                QCOMPARE(data.first().toObject().value("id").toString(), QStringLiteral("n1"));
            } else {
                const QJsonObject data = waitForTask(ApiClient::guarded(fetchDataObject(&m_api->httpClient(), "/nodes")));
                QCOMPARE(data.value("id").toString(), QStringLiteral("n1"));
            }
            // Reached only on success; a row that expects an error must have thrown before this
            // point.
            QVERIFY2(error.isEmpty(), "reading the envelope should have failed");
        } catch (const AppException &failure) {
            QCOMPARE(failure.message(), error);
            // Envelope failures come from reading the answer, not from the server, so they carry
            // no status.
            QCOMPARE(failure.statusCode(), std::nullopt);
        }
    }

    void formatsFailuresFromOutsideTheClient()
    {
        // Errors of other kinds keep their own message and get no status.
        const AppException conversion = ApiClient::formatError(std::make_exception_ptr(TypeConversionError("bad member")));
        QCOMPARE(conversion.message(), QStringLiteral("bad member"));
        QCOMPARE(conversion.statusCode(), std::nullopt);

        const AppException storage = ApiClient::formatError(std::make_exception_ptr(StorageFailure("store locked")));
        QCOMPARE(storage.message(), QStringLiteral("store locked"));

        // Only the HTTP client's own failures carry a status; an AppException from elsewhere
        // gives its message alone.
        const AppException again = ApiClient::formatError(std::make_exception_ptr(AppException("Gone", 410)));
        QCOMPARE(again.message(), QStringLiteral("Gone"));
        QCOMPARE(again.statusCode(), std::nullopt);

        // An HttpFailure with both arguments empty gets the generic message.
        const AppException none = ApiClient::formatError(
            std::make_exception_ptr(HttpFailure(std::nullopt, std::nullopt)));
        QCOMPARE(none.message(), QStringLiteral("Network request failed"));
        QCOMPARE(none.toString(), QStringLiteral("Network request failed"));
        QCOMPARE(none.statusCode(), std::nullopt);
    }

    // --- Request bodies ---------------------------------------------------------------------

    void sendsObjectBodiesAsCompactJsonInOrder()
    {
        // Keys must go out in insertion order, not sorted, with no spaces, and a quote inside a
        // value must be escaped.
        const OrderedJsonObject body{{"node_id", "n1"}, {"name", "VEXO windows device"}, {"platform", "windows"},
                                     {"client_public_key", "pub"}, {"client_private_key", "pr\"iv"}};
        QVERIFY(runGuarded(*m_api, {.method = "POST", .path = "/user/devices", .body = body}).succeeded);
        QVERIFY(get("/nodes").succeeded);
        QVERIFY(runGuarded(*m_api, {.method = "POST", .path = "/x", .body = OrderedJsonObject{},
                                    .headers = {{"Content-Type", "application/vnd.vexo+json"}}}).succeeded);

        const auto &requests = m_server->requests();
        QCOMPARE(requests[0].method, QByteArray("POST"));
        const QByteArray expectedBody = "{\"node_id\":\"n1\",\"name\":\"VEXO windows device\",\"platform\":\"windows\","
                                        "\"client_public_key\":\"pub\",\"client_private_key\":\"pr\\\"iv\"}";
        QCOMPARE(requests[0].body, expectedBody);
        QCOMPARE(requests[0].header("Content-Type"), QByteArray("application/json"));
        // A request without a body sends neither a body nor a Content-Type.
        QCOMPARE(requests[1].header("Content-Type"), std::nullopt);
        QCOMPARE(requests[1].body, QByteArray());
        // A Content-Type given by the caller replaces the default application/json, and an empty
        // object is sent as {}.
        QCOMPARE(requests[2].header("Content-Type"), QByteArray("application/vnd.vexo+json"));
        QCOMPARE(requests[2].body, QByteArray("{}"));
    }

    // --- Redirects --------------------------------------------------------------------------

    void redirectsKeepTheTokenOnItsOrigin_data()
    {
        QTest::addColumn<bool>("crossOrigin");
        QTest::newRow("same origin") << false;
        QTest::newRow("another port") << true;
    }

    void redirectsKeepTheTokenOnItsOrigin()
    {
        QFETCH(bool, crossOrigin);
        storeTokens(QStringLiteral("secret-token"), QStringLiteral("r"));
        HttpFixture other;
        const QString target = (crossOrigin ? other.origin() : m_server->origin()) + "/v1/landing";
        m_server->setHandler([target](const RecordedRequest &request) {
            if (request.path() == "/v1/start")
                return FixtureAnswer::redirect(302, target.toUtf8());
            return FixtureAnswer::json(200, R"({"data":{"here":true}})");
        });
        other.setHandler([](const RecordedRequest &) { return FixtureAnswer::json(200, R"({"data":{"there":true}})"); });

        const Outcome outcome = get("/start");
        QVERIFY(outcome.succeeded);
        const RecordedRequest landing = crossOrigin ? other.requests().value(0) : m_server->requests().value(1);
        QCOMPARE(landing.path(), QByteArray("/v1/landing"));
        QCOMPARE(m_server->requests().first().header("Authorization"), QByteArray("Bearer secret-token"));
        // The header is dropped on the other origin but resent on the same one.
        if (crossOrigin)
            QCOMPARE(landing.header("Authorization"), std::nullopt);
        else
            QCOMPARE(landing.header("Authorization"), QByteArray("Bearer secret-token"));
        // The response reports the final URL after the redirects.
        QCOMPARE(outcome.response.url.path(), QStringLiteral("/v1/landing"));
    }

    void followsAtMostFiveRedirects_data()
    {
        QTest::addColumn<int>("hops");
        QTest::addColumn<bool>("succeeds");
        QTest::newRow("five") << 5 << true;
        QTest::newRow("six") << 6 << false;
    }

    void followsAtMostFiveRedirects()
    {
        QFETCH(int, hops);
        QFETCH(bool, succeeds);
        m_server->setHandler([](const RecordedRequest &request) {
            // The last path segment is the number of hops left. /hop/5 needs five redirects and
            // succeeds. /hop/6 is refused at the sixth redirect, so the server sees six requests.
            const int left = request.path().split('/').last().toInt();
            if (left == 0)
                return FixtureAnswer::json(200, R"({"data":{}})");
            return FixtureAnswer::redirect(307, "/v1/hop/" + QByteArray::number(left - 1));
        });

        const Outcome outcome = get("/hop/" + QString::number(hops));
        QCOMPARE(outcome.succeeded, succeeds);
        if (!succeeds) {
            QVERIFY2(outcome.failure->message().contains("redirected"), qPrintable(outcome.failure->message()));
            QCOMPARE(outcome.failure->statusCode(), std::nullopt);
            QCOMPARE(m_server->requests().size(), 6);
        }
    }

    void redirectsChangeTheMethodAsHttpSays_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<bool>("bodyKept");
        // 302 and 303 turn the POST into a GET with no body and no Content-Type; 307 and 308
        // resend the POST with the same body.
        QTest::newRow("303") << 303 << QByteArray("GET") << false;
        QTest::newRow("302") << 302 << QByteArray("GET") << false;
        QTest::newRow("307") << 307 << QByteArray("POST") << true;
        QTest::newRow("308") << 308 << QByteArray("POST") << true;
    }

    void redirectsChangeTheMethodAsHttpSays()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, method);
        QFETCH(bool, bodyKept);
        m_server->setHandler([status](const RecordedRequest &request) {
            if (request.path() == "/v1/from")
                return FixtureAnswer::redirect(status, "/v1/to");
            return FixtureAnswer::json(200, "{}");
        });
        QVERIFY(runGuarded(*m_api, {.method = "POST", .path = "/from", .body = OrderedJsonObject{{"a", 1}}}).succeeded);
        const RecordedRequest second = m_server->requests().value(1);
        QCOMPARE(second.method, method);
        const QByteArray sentBody = R"({"a":1})";
        QCOMPARE(second.body, bodyKept ? sentBody : QByteArray());
        QCOMPARE(second.header("Content-Type").has_value(), bodyKept);
    }

    // The password of a sign-in and the private key of a device registration are meant for the
    // Service API alone.
    void aBodyNeverFollowsARedirectToAnotherOrigin_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("crossOrigin");
        QTest::addColumn<bool>("followed");
        QTest::newRow("307 to another port") << 307 << true << false;
        QTest::newRow("308 to another port") << 308 << true << false;
        QTest::newRow("302 to another port, as GET without the body") << 302 << true << true;
        QTest::newRow("307 on the same origin") << 307 << false << true;
    }

    // A body reaches another origin only through a 302, which drops it. A 307 or 308 that would
    // resend it there fails with "not followed" and no status.
    void aBodyNeverFollowsARedirectToAnotherOrigin()
    {
        QFETCH(int, status);
        QFETCH(bool, crossOrigin);
        QFETCH(bool, followed);
        HttpFixture other;
        const QString target = (crossOrigin ? other.origin() : m_server->origin()) + "/v1/elsewhere";
        m_server->setHandler([status, target](const RecordedRequest &request) {
            if (request.path() == "/v1/auth/login")
                return FixtureAnswer::redirect(status, target.toUtf8());
            return FixtureAnswer::json(200, R"({"data":{}})");
        });
        other.setHandler([](const RecordedRequest &) { return FixtureAnswer::json(200, R"({"data":{}})"); });

        const Outcome outcome = runGuarded(
            *m_api, {.method = "POST", .path = "/auth/login",
                     .body = OrderedJsonObject{{"email", "a@b.c"}, {"password", "secret-password"}}});

        QCOMPARE(outcome.succeeded, followed);
        if (!followed) {
            QVERIFY2(outcome.failure->message().contains("not followed"), qPrintable(outcome.failure->message()));
            QCOMPARE(outcome.failure->statusCode(), std::nullopt);
        }
        // The other server receives a request only in the followed cross-origin row, and never the
        // password.
        QCOMPARE(other.requests().size(), crossOrigin && followed ? 1 : 0);
        for (const RecordedRequest &request : other.requests())
            QVERIFY(!request.body.contains("secret-password"));
    }

    void neverFollowsARedirectFromHttpsToHttp_data()
    {
        QTest::addColumn<QUrl>("from");
        QTest::addColumn<QUrl>("to");
        QTest::addColumn<bool>("carriesBody");
        QTest::addColumn<bool>("followed");
        const QUrl secure("https://api.vexo-vpn.example/v1/nodes");
        QTest::newRow("https to http, same host") << secure << QUrl("http://api.vexo-vpn.example/v1/nodes") << false << false;
        QTest::newRow("https to http, with body") << secure << QUrl("http://api.vexo-vpn.example/v1/x") << true << false;
        QTest::newRow("https to https") << secure << QUrl("https://api.vexo-vpn.example/v1/x") << true << true;
        QTest::newRow("https to another https host") << secure << QUrl("https://cdn.example/v1/x") << false << true;
        QTest::newRow("https to another https host, with body") << secure << QUrl("https://cdn.example/v1/x") << true << false;
        // http to https counts as a change of origin, so a body may not follow it.
        QTest::newRow("http to https, with body") << QUrl("http://h/v1/x") << QUrl("https://h/v1/x") << true << false;
        QTest::newRow("http to https") << QUrl("http://h/v1/x") << QUrl("https://h/v1/x") << false << true;
        // Port 443 written out equals the https default, so the origin is unchanged and the body
        // may follow.
        QTest::newRow("default port written out") << secure << QUrl("https://api.vexo-vpn.example:443/v1/x") << true << true;
    }

    void neverFollowsARedirectFromHttpsToHttp()
    {
        QFETCH(QUrl, from);
        QFETCH(QUrl, to);
        QFETCH(bool, carriesBody);
        QFETCH(bool, followed);
        // redirectRefusal returns a reason when it refuses and nothing when it allows, so the rule
        // is checked on two URLs alone, without a server.
        QCOMPARE(!HttpClient::redirectRefusal(from, to, carriesBody).has_value(), followed);
    }

    void refusesRedirectsToOtherSchemes()
    {
        // A redirect to a file URL is refused, and the file's content never appears in the
        // message.
        m_server->setHandler([](const RecordedRequest &) { return FixtureAnswer::redirect(302, "file:///etc/passwd"); });
        const Outcome outcome = get("/nodes");
        QVERIFY(outcome.failure);
        QCOMPARE(outcome.failure->statusCode(), std::nullopt);
        QVERIFY(!outcome.failure->message().contains("root:"));
    }

    // --- No answer --------------------------------------------------------------------------

    void describesConnectionFailures_data()
    {
        QTest::addColumn<bool>("refused");
        QTest::addColumn<QString>("underlying");
        QTest::newRow("refused") << true << "Connection refused";
        QTest::newRow("closed without answer") << false << "closed";
    }

    void describesConnectionFailures()
    {
        QFETCH(bool, refused);
        QFETCH(QString, underlying);
        storeTokens(QStringLiteral("t"), QStringLiteral("r"));
        std::unique_ptr<ApiClient> api;
        // The refused row uses a second client aimed at a port with no listener; the other row
        // lets the fixture close the connection without answering.
        if (refused) {
            api = std::make_unique<ApiClient>(m_tokens, [this] { return onUnauthorized(this); },
                                              QStringLiteral("http://127.0.0.1:%1/v1").arg(HttpFixture::closedPort()));
        }
        m_server->setHandler([](const RecordedRequest &) { return FixtureAnswer::drop(); });

        const Outcome outcome = runGuarded(api ? *api : *m_api, {.method = "GET", .path = "/nodes"});
        QVERIFY(outcome.failure);
        // Either way the message keeps the underlying reason instead of the generic text, there is
        // no status, and the session is left alone.
        QVERIFY2(outcome.failure->message().contains(underlying, Qt::CaseInsensitive), qPrintable(outcome.failure->message()));
        QVERIFY(outcome.failure->message() != QStringLiteral("Network request failed"));
        QCOMPARE(outcome.failure->statusCode(), std::nullopt);
        QCOMPARE(m_unauthorizedCalls, 0);
        QCOMPARE(storedAccessToken(), QStringLiteral("t"));
    }

    // --- Waits that end ---------------------------------------------------------------------

    void aServerThatStopsSendingEndsTheRequest_data()
    {
        QTest::addColumn<FixtureAnswer>("answer");
        QTest::newRow("nothing at all") << FixtureAnswer::silence();
        // The answer claims 4096 bytes, sends a fragment and keeps the socket open, so only the
        // idle time-out can end the wait.
        FixtureAnswer halfBody = FixtureAnswer::json(200, "{\"data\":{\"na");
        halfBody.declaredLength = 4096;
        halfBody.keepOpen = true;
        QTest::newRow("stops in the middle of the body") << halfBody;
    }

    void aServerThatStopsSendingEndsTheRequest()
    {
        QFETCH(FixtureAnswer, answer);
        m_server->setHandler([answer](const RecordedRequest &) { return answer; });
        // A 300 ms time-out keeps the test short; the message reports it as 0.3 seconds.
        ApiClient api(m_tokens, [this] { return onUnauthorized(this); }, m_server->baseUrl(), std::chrono::milliseconds(300));

        bool done = false;
        std::optional<AppException> failure;
        // A captureless lambda takes its state as parameters, which are copied into the coroutine
        // frame. Captures would live in the temporary lambda object and die with it. The task
        // starts at once, and done turns true when it ends.
        auto running = [](ApiClient *client, bool *finished, std::optional<AppException> *failed) -> QCoro::Task<void> {
            try {
                co_await ApiClient::guarded(client->httpClient().get(QStringLiteral("/nodes"), {}, ExpectBody::Object));
            } catch (const AppException &e) {
                failed->emplace(e);
            }
            *finished = true;
        }(&api, &done, &failure);

        // QTRY_VERIFY runs the event loop while it waits, and the 5 s limit is far above the 300
        // ms time-out.
        QTRY_VERIFY_WITH_TIMEOUT(done, 5000);
        QVERIFY(failure);
        QCOMPARE(failure->message(),
                 QStringLiteral("The connection to the server failed: nothing was sent or received for 0.3 seconds"));
        QCOMPARE(failure->statusCode(), std::nullopt);
    }

    // The time-out counts from the last progress, not from the start.
    void aSlowButSteadyAnswerIsNotCutOff()
    {
        FixtureAnswer slow = FixtureAnswer::json(200, "{\"data\":{\"name\":\"slow but steady\"}}");
        // Five pieces 150 ms apart take more than 600 ms, twice the time-out, yet no gap reaches
        // 300 ms, so the request succeeds.
        slow.pieces = 5;
        slow.delayMs = 150;
        m_server->setHandler([slow](const RecordedRequest &) { return slow; });
        ApiClient api(m_tokens, [this] { return onUnauthorized(this); }, m_server->baseUrl(), std::chrono::milliseconds(300));
        QElapsedTimer clock;
        clock.start();
        const Outcome outcome = runGuarded(api, {.method = "GET", .path = "/nodes", .expect = ExpectBody::Object});
        QVERIFY(outcome.succeeded);
        QVERIFY(clock.elapsed() > 600);
        QCOMPARE(outcome.response.body.object().value("data").toObject().value("name").toString(),
                 QStringLiteral("slow but steady"));
    }

    void theDefaultTransferTimeOutIsThirtySeconds()
    {
        QCOMPARE(ApiClient::defaultTransferTimeout(), std::chrono::milliseconds(30000));
        QCOMPARE(m_api->httpClient().transferTimeout(), std::chrono::milliseconds(30000));
    }

    void bodiesAboveTheLimitAreRefused_data()
    {
        QTest::addColumn<FixtureAnswer>("answer");
        QTest::addColumn<bool>("accepted");

        // Valid JSON of exactly the limit.
        const QByteArray prefix = "{\"data\":{\"pad\":\"";
        const QByteArray suffix = "\"}}";
        // The prefix and suffix count toward maxBodyBytes, so the whole body is exactly the limit.
        // Adding one space keeps it valid JSON but goes one byte over.
        const QByteArray atLimit = prefix + QByteArray(HttpClient::maxBodyBytes - prefix.size() - suffix.size(), 'x') + suffix;
        QTest::newRow("at the limit") << FixtureAnswer::json(200, atLimit) << true;
        QTest::newRow("one byte more") << FixtureAnswer::json(200, atLimit + ' ') << false;

        // This body is over the limit and has no declared length, so the limit must be enforced
        // while reading.
        FixtureAnswer undeclared = FixtureAnswer::json(200, atLimit + "      ");
        undeclared.declaredLength = -1; // the body ends when the connection closes
        QTest::newRow("one byte more, length not declared") << undeclared << false;

        // The declared length alone decides: the rest is never read (nor waited for).
        FixtureAnswer huge = FixtureAnswer::json(200, "{\"data\":");
        huge.declaredLength = 4LL * 1024 * 1024 * 1024;
        // keepOpen means the test would sit until its wait expires if the client waited for the
        // body.
        huge.keepOpen = true;
        QTest::newRow("declared 4 GiB") << huge << false;

        FixtureAnswer hugeError = FixtureAnswer::json(500, "{\"message\":");
        hugeError.declaredLength = 1LL << 40;
        hugeError.keepOpen = true;
        // The limit applies to error answers too, before their message is read.
        QTest::newRow("error answer of 1 TiB") << hugeError << false;
    }

    void bodiesAboveTheLimitAreRefused()
    {
        QFETCH(FixtureAnswer, answer);
        QFETCH(bool, accepted);
        m_server->setHandler([answer](const RecordedRequest &) { return answer; });

        bool done = false;
        std::optional<AppException> failure;
        auto running = [](ApiClient *client, bool *finished, std::optional<AppException> *failed) -> QCoro::Task<void> {
            try {
                co_await ApiClient::guarded(client->httpClient().get(QStringLiteral("/nodes"), {}, ExpectBody::Object));
            } catch (const AppException &e) {
                failed->emplace(e);
            }
            *finished = true;
        }(m_api.get(), &done, &failure);

        // The request must end within 10 s; a client that waited for a huge declared body would
        // never get there.
        QTRY_VERIFY_WITH_TIMEOUT(done, 10000);
        QCOMPARE(!failure.has_value(), accepted);
        if (failure) {
            QCOMPARE(failure->message(), QStringLiteral("The server's answer is larger than 16 MiB"));
            QCOMPARE(failure->statusCode(), std::nullopt);
        }
    }
};

// Registers FixtureAnswer with the meta-type system so QTest data columns can hold it.
Q_DECLARE_METATYPE(FixtureAnswer)

QTEST_GUILESS_MAIN(ApiClientTest)
#include "api_client_test.moc"
