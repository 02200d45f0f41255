// The subscription as the dashboard loads it: from the development server, and from a scripted
// server for failures, with the registry's retry timers run by the test.

#include "client_overrides.h"
#include "dev_server_process.h"
#include "http_fixture.h"
#include "task_wait.h"

#include "fake_timer_source.h"
#include "core/storage/secure_storage.h"
#include "features/subscription/providers/subscription_provider.h"

#include <QTemporaryDir>
#include <QtTest>

using namespace vexo;
using namespace std::chrono_literals;

// Every test except the first talks to m_fixture. The retry tests swap in FakeTimerSource so they
// can see the delays the registry asks for and fire them by hand.
class SubscriptionControllerTest : public QObject {
    Q_OBJECT

private:
    // One fixture is shared by all the tests. init clears its recorded requests, so each test
    // counts only its own.
    HttpFixture m_fixture;

    // Answers in turn; the last one repeats.
    void answerWith(QList<FixtureAnswer> answers)
    {
        // The lambda keeps its own copy of the list and a call counter. The min clamps the index
        // to the last answer, so with two answers the third and every later request get
        // answers[1].
        m_fixture.setHandler([answers, next = 0](const RecordedRequest &) mutable {
            return answers.at(std::min<qsizetype>(next++, answers.size() - 1));
        });
    }

    // Waits up to 5 seconds for the subscription to stop loading. It returns false on timeout, so
    // callers wrap it in QVERIFY.
    static bool settled(Registry &registry)
    {
        return QTest::qWaitFor([&] { return !registry.read(subscriptionProvider).isLoading(); }, 5000);
    }

private Q_SLOTS:
    void init()
    {
        // Saved tokens from an earlier test would otherwise sign the next registry in.
        waitForTask(SecureTokenStorage().clearTokens());
        m_fixture.clearRequests();
    }

    void loadsTheDemoSubscriptionFromTheDevelopmentServer()
    {
        QTemporaryDir dir;
        // The development server starts on an empty database in a temporary folder, seeded from
        // the file named by VEXO_DEV_SERVER_SEED.
        DevServerProcess server(dir.filePath(QStringLiteral("dev.sqlite")), qEnvironmentVariable("VEXO_DEV_SERVER_SEED"));
        QVERIFY(server.start());
        // Real Qt timers are used, and only the API client is pointed at the local server.
        Registry registry(std::make_shared<QtTimerSource>(), {apiClientAt(server.baseUrl().toString())});
        QVERIFY(waitForTask(registry.holder(authProvider).login(QStringLiteral("demo@vexo.test"), QStringLiteral("vexo-demo-2024"))));

        // Reading the provider starts its load. settled then waits for that load to finish.
        registry.read(subscriptionProvider);
        QVERIFY(settled(registry));
        const SubscriptionStatePtr state = *registry.read(subscriptionProvider).dataValue();
        QVERIFY(state->isActive());
        QCOMPARE(state->daysLeft, 30);
        QVERIFY(state->planNameZh && !state->planNameZh->isEmpty());
    }

    // The first answer gives days_left as text, which is malformed. The registry schedules one 200
    // ms retry while the state stays loading with an error. fireAll runs the retry, which gets the
    // second answer.
    void failedFirstLoadIsRetriedByTheRegistry()
    {
        auto timers = std::make_shared<FakeTimerSource>();
        Registry registry(timers, {apiClientAt(m_fixture.baseUrl())});
        // answerWith repeats the last answer, but the test expects exactly two requests to reach
        // the fixture.
        answerWith({FixtureAnswer::json(200, R"({"data":{"days_left":"30"}})"),
                    FixtureAnswer::json(200, R"({"data":{"status":"active","days_left":12}})")});
        registry.read(subscriptionProvider);
        // QTRY_COMPARE polls until the retry delay has been requested.
        QTRY_COMPARE(timers->delays.size(), size_t(1)); // a malformed answer is retried too
        QCOMPARE(timers->delays[0], 200ms);
        QVERIFY(registry.read(subscriptionProvider).isLoading());
        QVERIFY(registry.read(subscriptionProvider).hasError());

        timers->fireAll();
        QVERIFY(settled(registry));
        QCOMPARE((*registry.read(subscriptionProvider).dataValue())->daysLeft, 12);
        // The first attempt and the retry, with no further request.
        QCOMPARE(m_fixture.requests().size(), 2);
    }

    // The first load succeeds with 3 days. The refresh then gets a 500. The state becomes an error
    // that still carries 3 days, and no retry delay is requested.
    void failedRefreshIsNotRetried()
    {
        auto timers = std::make_shared<FakeTimerSource>();
        Registry registry(timers, {apiClientAt(m_fixture.baseUrl())});
        answerWith({FixtureAnswer::json(200, R"({"data":{"status":"active","days_left":3}})"),
                    FixtureAnswer::json(500, R"({"message":"Billing is down"})")});
        registry.read(subscriptionProvider);
        QVERIFY(settled(registry));

        // refresh completes normally here. The failure is reported through the provider state, not
        // thrown.
        waitForTask(registry.holder(subscriptionProvider).refresh());
        const auto state = registry.read(subscriptionProvider);
        QVERIFY(state.isError());
        QCOMPARE(failureText(state.error()), QStringLiteral("Billing is down"));
        // value() gives the earlier data even though the state is an error.
        QCOMPARE((*state.value())->daysLeft, 3); // the earlier data is carried over
        QVERIFY(timers->delays.empty());
    }

    // A non-text message in an error body counts as a defect. The state is an error at once, and
    // no retry delay is requested.
    void errorBodyWithANonTextMessageIsADefectAndNotRetried()
    {
        auto timers = std::make_shared<FakeTimerSource>();
        Registry registry(timers, {apiClientAt(m_fixture.baseUrl())});
        answerWith({FixtureAnswer::json(500, R"({"message":42})")});
        registry.read(subscriptionProvider);
        QVERIFY(settled(registry));
        QVERIFY(registry.read(subscriptionProvider).isError());
        // isDefect tells this error apart from an ordinary server failure.
        QVERIFY(isDefect(registry.read(subscriptionProvider).error()));
        QVERIFY(timers->delays.empty());
    }

    // Tokens saved before the registry exists make authProvider load a non-null session.
    void unauthorizedSignsOutAndFails()
    {
        waitForTask(SecureTokenStorage().saveTokens(QStringLiteral("old"), QStringLiteral("r")));
        auto timers = std::make_shared<FakeTimerSource>();
        Registry registry(timers, {apiClientAt(m_fixture.baseUrl())});
        // Waits for authProvider to finish loading the saved session.
        QTRY_VERIFY(registry.read(authProvider).isData());
        QVERIFY(*registry.read(authProvider).dataValue());

        // Every subscription request gets a 401 with a message.
        answerWith({FixtureAnswer::json(401, R"({"message":"Session expired"})")});
        registry.read(subscriptionProvider);
        // One retry delay is still requested. The test waits for it and then checks the sign-out.
        QTRY_COMPARE(timers->delays.size(), size_t(1));
        // The auth state becomes data holding a null session pointer, and the stored access token
        // is gone.
        QCOMPARE(registry.read(authProvider).dataValue(), std::optional<AuthSessionPtr>(nullptr));
        QVERIFY(!waitForTask(SecureTokenStorage().readAccessToken()));
        QCOMPARE(failureText(registry.read(subscriptionProvider).error()), QStringLiteral("Session expired"));
    }
};

QTEST_GUILESS_MAIN(SubscriptionControllerTest)
#include "subscription_controller_test.moc"
