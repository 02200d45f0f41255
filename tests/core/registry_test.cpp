/*
 * Exercises a provider registry through small test providers whose build bodies count their runs
 * in namespace-level globals, which init() resets before every test function. Each test makes its
 * own Registry around a FakeTimerSource, so scheduled retries run only when the test calls
 * fireAll(), and delays and build counts can be checked step by step. ScreenRef stands in for a
 * consumer: watch ties it to its rebuild callback, listen hands it previous/next pairs, and read
 * and holder do neither. Holders change their state through setState, and each test compares the
 * resulting AsyncValue transitions, retries, rebuilds and dispose-hook runs with fixed
 * expectations.
 */
#include "core/registry/guarded_run.h"
#include "core/registry/provider_registry.h"
#include "fake_timer_source.h"
#include "task_wait.h"

#include <QtTest>

#include <qcoro/qcorotimer.h>

using namespace vexo;
using namespace std::chrono_literals;

namespace {

// Held only behind a shared pointer, so two sessions with the same token are still different
// states; equalStatesAreNotAnnounced relies on that.
struct Session {
    QString token;
};
using SessionPtr = std::shared_ptr<const Session>;

// Counts builds; fails with the failure it is told to raise, as often as it is told.
struct BuildScript {
    // Raised on every CounterHolder::build call, failing ones included, so it counts the first
    // build plus every retry.
    int builds = 0;
    // Zero lets builds succeed; a positive count fails that many builds, going down by one each
    // time; a negative value never goes down, so every build fails.
    int failuresLeft = 0;
    // Called anew at each failure, so every throw gets its own exception object; the default is an
    // AppException carrying 503.
    std::function<std::exception_ptr()> failure = [] {
        return std::make_exception_ptr(AppException(QStringLiteral("Service unavailable"), 503));
    };
    int value = 1;
};
BuildScript g_script;

class CounterHolder : public AsyncStateHolder<int> {
public:
    // Follows g_script: with failuresLeft 2, builds one and two throw, build three returns value,
    // which is the three builds retryEndsInDataWhenALaterBuildSucceeds expects.
    QCoro::Task<int> build() override
    {
        ++g_script.builds;
        if (g_script.failuresLeft != 0) {
            if (g_script.failuresLeft > 0)
                --g_script.failuresLeft;
            std::rethrow_exception(g_script.failure());
        }
        co_return g_script.value;
    }
};
inline const AsyncStateHolderProvider<CounterHolder> counterProvider{"counter"};

class SessionHolder : public AsyncStateHolder<SessionPtr> {
public:
    // Starts in the signed-out state, data holding a null pointer, which signOut sets again
    // unchanged.
    QCoro::Task<SessionPtr> build() override { co_return SessionPtr{}; }
    void signOut() { setState(AsyncValue<SessionPtr>::data(nullptr)); }
    // Allocates a new Session on every call, so two sign-ins with the same token give states with
    // different pointers.
    void signIn(const QString &token) { setState(AsyncValue<SessionPtr>::data(std::make_shared<const Session>(Session{token}))); }
};
inline const AsyncStateHolderProvider<SessionHolder> sessionProvider{"session"};

class FlagHolder : public StateHolder<bool> {
public:
    bool build() override { return true; }
    void set(bool value) { setState(value); }
};
inline const StateHolderProvider<FlagHolder> flagProvider{"flag"};

int g_watchingBuilds = 0;
class WatchingHolder : public AsyncStateHolder<int> {
public:
    // Watches the flag before throwing, so even a failed build leaves a dependency;
    // retryCountStartsAgainAfterAWatchedChange relies on the flag change to restart its retries.
    QCoro::Task<int> build() override
    {
        ++g_watchingBuilds;
        ref().watch(flagProvider);
        throw AppException(QStringLiteral("offline"));
        // This co_return makes the body a coroutine, so the throw above is taken by the task's
        // promise instead of leaving the call directly.
        co_return 0;
    }
};
inline const AsyncStateHolderProvider<WatchingHolder> watchingProvider{"watching"};

int g_labelBuilds = 0;
int g_labelDisposals = 0;
// Registers a fresh dispose hook on each build, so g_labelDisposals counts how many earlier builds
// were thrown away; the value follows the flag, true giving "on".
inline const Provider<QString> labelProvider{"label", [](Ref &ref) {
    ++g_labelBuilds;
    ref.onDispose([] { ++g_labelDisposals; });
    return ref.watch(flagProvider) ? QStringLiteral("on") : QStringLiteral("off");
}};

int g_flakyBuilds = 0;
int g_flakyFailures = 0;
// With g_flakyFailures at 1, the first build throws and the second returns 7.
inline const Provider<int> flakyProvider{"flaky", [](Ref &) {
    ++g_flakyBuilds;
    if (g_flakyFailures > 0) {
        --g_flakyFailures;
        throw StorageFailure(QStringLiteral("store locked"));
    }
    return 7;
}};

int g_dependentBuilds = 0;
// Reads rather than watches flakyProvider, so a later rebuild of flaky does not rebuild this one.
inline const Provider<int> dependentProvider{"dependent", [](Ref &ref) {
    ++g_dependentBuilds;
    return ref.read(flakyProvider) + 1;
}};

int g_eagerBuilds = 0;
// Returns its own build count, so a value of 1 shows the body ran exactly once in this test.
inline const Provider<int> eagerProvider{"eager", [](Ref &) { return ++g_eagerBuilds; }};

// Reads itself while being built; selfDependencyIsADefect expects InvalidStateError from this.
inline const Provider<int> selfProvider{"self", [](Ref &ref) { return ref.read(selfProvider); }};

// A holder whose operation waits; records when it goes away.
int g_waitingHoldersAlive = 0;
// Constructor and destructor keep g_waitingHoldersAlive equal to the live instances of both
// waiting holder types.
class WaitingHolder : public AsyncStateHolder<int> {
public:
    WaitingHolder() { ++g_waitingHoldersAlive; }
    ~WaitingHolder() override { --g_waitingHoldersAlive; }
    QCoro::Task<int> build() override { co_return 0; }
    QCoro::Task<void> bumpLater()
    {
        // The keepAlive result is held across the suspension below, so the holder outlives a
        // registry torn down meanwhile.
        const auto self = keepAlive();
        co_await QCoro::sleepFor(20ms);
        // Adds one to the current value, treating no value as 0.
        setState(AsyncValue<int>::data(state().value().value_or(0) + 1));
    }
};
inline const AsyncStateHolderProvider<WaitingHolder> waitingProvider{"waiting"};

class WaitingFlagHolder : public StateHolder<bool> {
public:
    WaitingFlagHolder() { ++g_waitingHoldersAlive; }
    ~WaitingFlagHolder() override { --g_waitingHoldersAlive; }
    bool build() override { return false; }
    QCoro::Task<void> switchOnLater()
    {
        // Same lifetime rule as in bumpLater: the holder lives until this task ends.
        const auto self = keepAlive();
        co_await QCoro::sleepFor(20ms);
        setState(true);
    }
};
inline const StateHolderProvider<WaitingFlagHolder> waitingFlagProvider{"waitingFlag"};

// Dispose hooks that fail, and one that reaches for a provider nobody created.
QStringList g_disposed;
int g_lateBuilds = 0;
// Counts builds; expected to stay 0 because only a dispose hook reaches for it, and that happens
// during teardown.
inline const Provider<int> lateProvider{"late", [](Ref &) { return ++g_lateBuilds; }};
// Read first in the teardown tests, and the expected logs put its hook last, after the hooks of
// providers created later.
inline const Provider<int> firstDisposedProvider{"firstDisposed", [](Ref &ref) {
    ref.onDispose([] { g_disposed.append("first"); });
    return 1;
}};
// Its first hook throws; the expected log "throwing", "after", "first" shows hooks of one provider
// run in registration order and a throwing hook does not stop the rest.
inline const Provider<int> throwingDisposeProvider{"throwingDispose", [](Ref &ref) {
    ref.onDispose([] {
        g_disposed.append("throwing");
        throw StorageFailure(QStringLiteral("cannot release"));
    });
    ref.onDispose([] { g_disposed.append("after"); });
    return 2;
}};
inline const Provider<int> creatingDisposeProvider{"creatingDispose", [](Ref &ref) {
    // Captures ref by reference and reads lateProvider during disposal;
    // noProviderIsCreatedDuringTeardown expects that read to build nothing.
    ref.onDispose([&ref] {
        g_disposed.append("creating");
        ref.read(lateProvider);
    });
    return 3;
}};

// A diamond: top watches left and right (and the flag twice); both watch the flag.
int g_leftBuilds = 0, g_rightBuilds = 0, g_topBuilds = 0, g_topDisposals = 0;
// One entry per top build, so the test can check the single rebuild saw both left and right
// already updated.
std::vector<std::pair<QString, QString>> g_topSaw;
inline const Provider<QString> leftProvider{"left", [](Ref &ref) {
    ++g_leftBuilds;
    return ref.watch(flagProvider) ? QStringLiteral("L-on") : QStringLiteral("L-off");
}};
inline const Provider<QString> rightProvider{"right", [](Ref &ref) {
    ++g_rightBuilds;
    return ref.watch(flagProvider) ? QStringLiteral("R-on") : QStringLiteral("R-off");
}};
// The flag reaches top along four paths: two direct watches and one through each of left and
// right; the diamond test expects one rebuild all the same.
inline const Provider<QString> topProvider{"top", [](Ref &ref) {
    ++g_topBuilds;
    ref.onDispose([] { ++g_topDisposals; });
    ref.watch(flagProvider);
    ref.watch(flagProvider);
    const QString left = ref.watch(leftProvider);
    const QString right = ref.watch(rightProvider);
    g_topSaw.emplace_back(left, right);
    return left + QLatin1Char('+') + right;
}};

} // namespace

class RegistryTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // QtTest runs init before every test function, so each starts with zeroed counters and a
    // default script.
    void init()
    {
        g_script = BuildScript{};
        g_labelBuilds = g_labelDisposals = 0;
        g_flakyBuilds = g_flakyFailures = g_dependentBuilds = g_eagerBuilds = g_watchingBuilds = 0;
        g_disposed.clear();
        g_lateBuilds = 0;
        g_leftBuilds = g_rightBuilds = g_topBuilds = g_topDisposals = 0;
        g_topSaw.clear();
    }

    // The first read builds the provider inside the call; the second returns the stored value
    // without running the body.
    void providersAreCreatedOnFirstUseInsideTheCall()
    {
        Registry registry(std::make_shared<FakeTimerSource>());
        QCOMPARE(g_eagerBuilds, 0);
        QCOMPARE(registry.read(eagerProvider), 1);
        QCOMPARE(registry.read(eagerProvider), 1); // one value per run
        QCOMPARE(g_eagerBuilds, 1);
    }

    // CounterHolder::build never suspends, so the very first read already sees data rather than
    // loading.
    void asyncHolderLoadsThenHoldsData()
    {
        Registry registry(std::make_shared<FakeTimerSource>());
        g_script.value = 42;
        const auto state = registry.read(counterProvider);
        QVERIFY(state.isData());
        QCOMPARE(state.dataValue(), std::optional<int>(42));
    }

    // Every build fails, so the expected 11 builds are the first plus ten retries; delays double
    // from 200ms and stop growing at 6400ms: 200+400+800+1600+3200 = 6200, plus 5 × 6400 = 32000,
    // giving 38200ms.
    void failingBuildIsRetriedTenTimesWithDoublingDelays()
    {
        auto timers = std::make_shared<FakeTimerSource>();
        Registry registry(timers);
        g_script.failuresLeft = -1; // always

        auto state = registry.read(counterProvider);
        // fireAll returns how many timers ran; the loop stops once a firing schedules nothing new,
        // after the last retry.
        while (timers->fireAll() > 0) {
            state = registry.read(counterProvider);
            // The last retry leaves no timer pending, so the loading-with-error check is skipped
            // for it.
            if (!timers->pending.empty()) {
                // A retry is pending: loading, and the failure is already visible.
                QVERIFY(state.isLoading());
                QVERIFY(state.hasError());
            }
        }

        QCOMPARE(g_script.builds, 11);
        const std::vector<std::chrono::milliseconds> expected{200ms, 400ms, 800ms, 1600ms, 3200ms,
                                                              6400ms, 6400ms, 6400ms, 6400ms, 6400ms};
        QCOMPARE(timers->delays, expected);
        QCOMPARE(timers->totalDelay(), 38200ms);
        state = registry.read(counterProvider);
        QVERIFY(state.isError());
        QCOMPARE(failureText(state.error()), QStringLiteral("Service unavailable"));
    }

    void retryEndsInDataWhenALaterBuildSucceeds()
    {
        auto timers = std::make_shared<FakeTimerSource>();
        Registry registry(timers);
        // Builds one and two fail and build three returns 5, so two retries run and the last
        // leaves data with the error cleared.
        g_script.failuresLeft = 2;
        g_script.value = 5;
        registry.read(counterProvider);
        while (timers->fireAll() > 0) {
        }
        const auto state = registry.read(counterProvider);
        QCOMPARE(g_script.builds, 3);
        QVERIFY(state.isData());
        QVERIFY(!state.hasError());
        QCOMPARE(state.dataValue(), std::optional<int>(5));
    }

    void defectsAreNotRetried_data()
    {
        QTest::addColumn<int>("kind");
        QTest::newRow("type conversion") << 0;
        QTest::newRow("invalid argument") << 1;
        QTest::newRow("invalid state") << 2;
    }

    // Each of these failure types is expected to give an error state at once, with one build and
    // no retry timer.
    void defectsAreNotRetried()
    {
        QFETCH(int, kind);
        auto timers = std::make_shared<FakeTimerSource>();
        Registry registry(timers);
        g_script.failuresLeft = -1;
        g_script.failure = [kind]() -> std::exception_ptr {
            switch (kind) {
            case 0: return std::make_exception_ptr(TypeConversionError(QStringLiteral("expected a bool")));
            case 1: return std::make_exception_ptr(InvalidArgumentError(QStringLiteral("bad")));
            default: return std::make_exception_ptr(InvalidStateError(QStringLiteral("bad")));
            }
        };
        const auto state = registry.read(counterProvider);
        QVERIFY(state.isError());
        QVERIFY(timers->pending.empty());
        QCOMPARE(g_script.builds, 1);
    }

    // The first read throws and schedules one retry; a read before the timer fires rethrows the
    // stored failure without a new build, so after firing the count is two builds: one failed, one
    // giving 7.
    void plainProviderRaisesItsLastFailureWhileARetryIsPending()
    {
        auto timers = std::make_shared<FakeTimerSource>();
        Registry registry(timers);
        g_flakyFailures = 1;
        QVERIFY_THROWS_EXCEPTION(StorageFailure, registry.read(flakyProvider));
        QCOMPARE(timers->delays.size(), size_t(1));
        QVERIFY_THROWS_EXCEPTION(StorageFailure, registry.read(flakyProvider));
        timers->fireAll();
        QCOMPARE(registry.read(flakyProvider), 7);
        QCOMPARE(g_flakyBuilds, 2);
    }

    // The failure of flaky passes out through dependent, yet only flaky schedules a retry; firing
    // it rebuilds flaky alone, since dependent only read it.
    void failureOfAnotherProviderIsNotRetriedByTheUser()
    {
        auto timers = std::make_shared<FakeTimerSource>();
        Registry registry(timers);
        g_flakyFailures = 1;
        QVERIFY_THROWS_EXCEPTION(StorageFailure, registry.read(dependentProvider));
        // Only the failing provider itself schedules a retry.
        QCOMPARE(timers->pending.size(), size_t(1));
        timers->fireAll();
        QCOMPARE(g_dependentBuilds, 1);
        QCOMPARE(g_flakyBuilds, 2);
    }

    // Error over data keeps value 3 but no dataValue; loading over that error keeps both error and
    // value and counts as reloading; new data clears error and reloading; loading over plain
    // loading has nothing to carry.
    void transitionsCarryOverValueAndError()
    {
        using V = AsyncValue<int>;
        const auto failure = std::make_exception_ptr(AppException(QStringLiteral("down")));

        const V errorAfterData = V::error(failure).carryingOver(V::data(3));
        QVERIFY(errorAfterData.isError());
        QCOMPARE(errorAfterData.value(), std::optional<int>(3));
        QVERIFY(!errorAfterData.dataValue());

        const V loadingAfterError = V::loading().carryingOver(errorAfterData);
        QVERIFY(loadingAfterError.isLoading());
        QVERIFY(loadingAfterError.hasError());
        QVERIFY(loadingAfterError.isReloading());
        QCOMPARE(loadingAfterError.value(), std::optional<int>(3));

        const V dataAfterLoading = V::data(4).carryingOver(loadingAfterError);
        QVERIFY(dataAfterLoading.isData());
        QVERIFY(!dataAfterLoading.hasError());
        QVERIFY(!dataAfterLoading.isReloading());

        const V loadingFresh = V::loading().carryingOver(V::loading());
        QVERIFY(!loadingFresh.hasValue() && !loadingFresh.hasError() && !loadingFresh.isReloading());
    }

    void loadingSetAfterAnErrorKeepsTheError()
    {
        Registry registry(std::make_shared<FakeTimerSource>());
        // holder() builds the counter, leaving data 1, before the error and loading states are set
        // over it.
        auto &holder = registry.holder(counterProvider);
        holder.setState(AsyncValue<int>::error(std::make_exception_ptr(AppException(QStringLiteral("down")))));
        holder.setState(AsyncValue<int>::loading());
        auto state = registry.read(counterProvider);
        QVERIFY(state.isLoading());
        QVERIFY(state.hasError());
        QCOMPARE(state.value(), std::optional<int>(1)); // the first build's data
        holder.setState(AsyncValue<int>::data(2));
        state = registry.read(counterProvider);
        QVERIFY(state.isData() && !state.hasError());
    }

    // The screen watches the session; the build gives data with a null pointer, and signing out
    // sets an equal state, so neither the callback nor the listener fires.
    void equalStatesAreNotAnnounced()
    {
        Registry registry(std::make_shared<FakeTimerSource>());
        int calls = 0;
        ScreenRef screen(registry, [&] { ++calls; });
        screen.watch(sessionProvider);
        int listened = 0;
        screen.listen(sessionProvider, [&](const auto &, const auto &) { ++listened; });

        auto &holder = screen.holder(sessionProvider);
        holder.signOut(); // the same signed-out data as the build gave
        holder.signOut();
        QCOMPARE(calls, 0);
        QCOMPARE(listened, 0);

        // Two sessions with equal contents are distinct records.
        holder.signIn(QStringLiteral("t"));
        holder.signIn(QStringLiteral("t"));
        QCOMPARE(listened, 2);
        QCOMPARE(calls, 1); // the screen watched once; its rebuild callback did not watch again
    }

    // listen does not report the value at subscription time; a change from the initial true to
    // false gives one (true, false) pair, and a closed subscription hears nothing more.
    void listenersGetPreviousAndNextButNotTheCurrentValue()
    {
        Registry registry(std::make_shared<FakeTimerSource>());
        std::vector<std::pair<bool, bool>> seen;
        ScreenRef screen(registry, [] {});
        auto subscription = screen.listen(flagProvider, [&](bool previous, bool next) { seen.emplace_back(previous, next); });
        QVERIFY(seen.empty());
        registry.holder(flagProvider).set(false);
        QCOMPARE(seen, (std::vector<std::pair<bool, bool>>{{true, false}}));
        subscription.close();
        registry.holder(flagProvider).set(true);
        QCOMPARE(seen.size(), size_t(1));
    }

    void watcherIsRebuiltWithItsDisposeHooksRun()
    {
        Registry registry(std::make_shared<FakeTimerSource>());
        int screenBuilds = 0;
        QString shown;
        std::unique_ptr<ScreenRef> screen;
        // Watches again on every run, so the screen stays subscribed for the next change, unlike
        // the callbacks elsewhere that watch nothing.
        std::function<void()> build = [&] {
            ++screenBuilds;
            shown = screen->watch(labelProvider);
        };
        // screen is captured by reference in build, so it has to be assigned before build runs.
        screen = std::make_unique<ScreenRef>(registry, build);
        build();
        QCOMPARE(shown, QStringLiteral("on"));
        QCOMPARE(g_labelBuilds, 1);

        // The flag change disposes the old label build through its hook, builds "off", then reruns
        // the screen callback.
        registry.holder(flagProvider).set(false);
        QCOMPARE(g_labelDisposals, 1);
        QCOMPARE(g_labelBuilds, 2);
        QCOMPARE(screenBuilds, 2);
        QCOMPARE(shown, QStringLiteral("off"));

        // Setting the same flag again changes nothing.
        registry.holder(flagProvider).set(false);
        QCOMPARE(g_labelBuilds, 2);
        QCOMPARE(screenBuilds, 2);
    }

    // Neither read nor holder subscribes, so changing the flag through the holder leaves the
    // callback unrun.
    void readAndHolderDoNotSubscribe()
    {
        Registry registry(std::make_shared<FakeTimerSource>());
        int rebuilds = 0;
        ScreenRef screen(registry, [&] { ++rebuilds; });
        QCOMPARE(screen.read(flagProvider), true);
        screen.holder(flagProvider).set(false);
        QCOMPARE(rebuilds, 0);
    }

    void retryCountStartsAgainAfterAWatchedChange()
    {
        auto timers = std::make_shared<FakeTimerSource>();
        Registry registry(timers);
        // WatchingHolder always throws, so draining the timers gives the full 11 builds and a
        // final error.
        registry.read(watchingProvider);
        while (timers->fireAll() > 0) {
        }
        QCOMPARE(g_watchingBuilds, 11);
        QVERIFY(registry.read(watchingProvider).isError());

        // A change of what it watches rebuilds it, with a fresh allowance of retries.
        registry.holder(flagProvider).set(false);
        // The flag change starts a new build at once, leaving loading; the following ten retries
        // bring the total to 22 builds and 20 delays, the eleventh delay back at 200ms.
        QVERIFY(registry.read(watchingProvider).isLoading());
        while (timers->fireAll() > 0) {
        }
        QCOMPARE(g_watchingBuilds, 22);
        QCOMPARE(timers->delays.size(), size_t(20));
        QCOMPARE(timers->delays[10], 200ms);
    }

    // Overrides apply only to the registry built with them: eager gives 99 and the flag holder
    // comes from the given factory, while a plain registry still runs the real body and gets 1.
    void overridesReplaceABodyForOneRegistry()
    {
        Registry overridden(std::make_shared<FakeTimerSource>(),
                            {eagerProvider.overrideWith([](Ref &) { return 99; }),
                             flagProvider.overrideWith([] {
                                 auto holder = std::make_shared<FlagHolder>();
                                 return holder;
                             })});
        QCOMPARE(overridden.read(eagerProvider), 99);
        QCOMPARE(overridden.read(flagProvider), true);
        Registry plain(std::make_shared<FakeTimerSource>());
        QCOMPARE(plain.read(eagerProvider), 1);
    }

    void selfDependencyIsADefect()
    {
        Registry registry(std::make_shared<FakeTimerSource>());
        QVERIFY_THROWS_EXCEPTION(InvalidStateError, registry.read(selfProvider));
    }

    // Destroying the registry at the end of the block runs the label's dispose hook.
    void teardownRunsEveryDisposeHook()
    {
        {
            Registry registry(std::make_shared<FakeTimerSource>());
            registry.read(labelProvider);
            QCOMPARE(g_labelDisposals, 0);
        }
        QCOMPARE(g_labelDisposals, 1);
    }

    void aWaitingOperationKeepsItsHolderAlive_data()
    {
        QTest::addColumn<bool>("async");
        QTest::newRow("async state holder") << true;
        QTest::newRow("state holder") << false;
    }

    // The registry is held by unique_ptr so reset() can tear it down mid-test while the started
    // operation still owns its holder through keepAlive.
    void aWaitingOperationKeepsItsHolderAlive()
    {
        QFETCH(bool, async);
        auto registry = std::make_unique<Registry>(std::make_shared<FakeTimerSource>());
        int listened = 0;
        ScreenRef screen(*registry, [] {});
        // Calling the operation starts it; it suspends at its 20ms sleep before setting anything.
        QCoro::Task<void> running = async ? registry->holder(waitingProvider).bumpLater()
                                          : registry->holder(waitingFlagProvider).switchOnLater();
        if (async)
            screen.listen(waitingProvider, [&](const auto &, const auto &) { ++listened; });
        else
            screen.listen(waitingFlagProvider, [&](bool, bool) { ++listened; });
        QCOMPARE(g_waitingHoldersAlive, 1);

        registry.reset();
        QCOMPARE(g_waitingHoldersAlive, 1); // the operation still holds it
        // Runs the task to its end; its setState then lands on a holder no listener reaches, and
        // dropping the task frees the holder.
        waitForTask(std::move(running));
        QCOMPARE(g_waitingHoldersAlive, 0);
        QCOMPARE(listened, 0); // a set after the teardown reaches nobody
    }

    // Hooks of the later provider run first, so its throwing hook and the hook after it come
    // before "first".
    void teardownRunsEveryHookEvenWhenOneFails()
    {
        {
            Registry registry(std::make_shared<FakeTimerSource>());
            registry.read(firstDisposedProvider);
            registry.read(throwingDisposeProvider);
        }
        QCOMPARE(g_disposed, QStringList({"throwing", "after", "first"}));
    }

    // The creating hook's read of lateProvider builds nothing, and teardown continues to the first
    // provider's hook.
    void noProviderIsCreatedDuringTeardown()
    {
        {
            Registry registry(std::make_shared<FakeTimerSource>());
            registry.read(firstDisposedProvider);
            registry.read(creatingDisposeProvider);
        }
        QCOMPARE(g_disposed, QStringList({"creating", "first"}));
        QCOMPARE(g_lateBuilds, 0);
    }

    // A screen that outlives its registry has its subscriptions closed, not just forgotten.
    void teardownClosesTheSubscriptionsOfScreens()
    {
        // The screen outlives the registry here, and the subscription handle reports inactive once
        // the registry is reset.
        auto registry = std::make_unique<Registry>(std::make_shared<FakeTimerSource>());
        ScreenRef screen(*registry, [] {});
        screen.watch(flagProvider);
        Subscription listening = screen.listen(flagProvider, [](bool, bool) {});
        QVERIFY(listening.isActive());
        registry.reset();
        QVERIFY(!listening.isActive());
    }

    // The first listener reacts to 2 by setting 3 from inside the callback; both listeners are
    // expected to see (1, 2) before (2, 3), so the nested change is delivered only after the
    // current one has reached every listener.
    void listenersHearEveryChangeInOrder()
    {
        Registry registry(std::make_shared<FakeTimerSource>());
        auto &holder = registry.holder(counterProvider); // data 1 after its build
        std::vector<std::pair<int, int>> first, second;
        ScreenRef screen(registry, [] {});
        const auto valueOf = [](const AsyncValue<int> &v) { return v.value().value_or(-1); };
        screen.listen(counterProvider, [&](const AsyncValue<int> &previous, const AsyncValue<int> &next) {
            first.emplace_back(valueOf(previous), valueOf(next));
            // Reacting to a change with a change of its own.
            if (valueOf(next) == 2)
                holder.setState(AsyncValue<int>::data(3));
        });
        screen.listen(counterProvider, [&](const AsyncValue<int> &previous, const AsyncValue<int> &next) {
            second.emplace_back(valueOf(previous), valueOf(next));
        });

        holder.setState(AsyncValue<int>::data(2));

        const std::vector<std::pair<int, int>> expected{{1, 2}, {2, 3}};
        QCOMPARE(first, expected);
        QCOMPARE(second, expected);
        QCOMPARE(registry.read(counterProvider).dataValue(), std::optional<int>(3));
    }

    // Every build fails, so the first read leaves loading with one retry pending; a state set
    // through the holder is expected to cancel it, so firing the timers builds nothing more.
    void aSetByTheHolderCancelsThePendingRetry()
    {
        auto timers = std::make_shared<FakeTimerSource>();
        Registry registry(timers);
        g_script.failuresLeft = -1;
        QVERIFY(registry.read(counterProvider).isLoading());
        QCOMPARE(timers->pending.size(), size_t(1));

        // For example a sign-in that succeeds while a failed restore waits for its retry.
        registry.holder(counterProvider).setState(AsyncValue<int>::data(9));
        timers->fireAll();

        QCOMPARE(g_script.builds, 1);
        const auto state = registry.read(counterProvider);
        QVERIFY(state.isData());
        QCOMPARE(state.dataValue(), std::optional<int>(9));
        QVERIFY(timers->pending.empty());
    }

    // The callback watches top twice; one flag change is expected to rebuild left, right and top
    // once each, dispose the old top once and rerun the callback once.
    void aProviderWatchedTwiceOrThroughADiamondIsRebuiltOnce()
    {
        Registry registry(std::make_shared<FakeTimerSource>());
        int screenBuilds = 0;
        std::unique_ptr<ScreenRef> screen;
        screen = std::make_unique<ScreenRef>(registry, [&] {
            ++screenBuilds;
            screen->watch(topProvider);
            screen->watch(topProvider);
        });
        // The first watch is made outside the callback, so screenBuilds counts only reruns.
        QCOMPARE(screen->watch(topProvider), QStringLiteral("L-on+R-on"));
        QCOMPARE(g_topBuilds, 1);

        registry.holder(flagProvider).set(false);

        QCOMPARE(g_leftBuilds, 2);
        QCOMPARE(g_rightBuilds, 2);
        QCOMPARE(g_topBuilds, 2);
        QCOMPARE(g_topDisposals, 1);
        QCOMPARE(screenBuilds, 1);
        // The one rebuild saw both sides changed.
        QCOMPARE(g_topSaw.back(), std::make_pair(QStringLiteral("L-off"), QStringLiteral("R-off")));
        QCOMPARE(registry.read(topProvider), QStringLiteral("L-off+R-off"));
    }

    // After the registry is reset, the screen reports detached and any read through it throws
    // InvalidStateError.
    void screenOutlivingItsRegistryIsDetached()
    {
        auto registry = std::make_unique<Registry>(std::make_shared<FakeTimerSource>());
        ScreenRef screen(*registry, [] {});
        screen.watch(flagProvider);
        registry.reset();
        QVERIFY(!screen.isAttached());
        QVERIFY_THROWS_EXCEPTION(InvalidStateError, screen.read(flagProvider));
    }

    // guardedRun turns a task's outcome into an AsyncValue: data for a result, an error carrying
    // the exception's text for a throw, which here arrives only after a suspension.
    void guardedRunNeverFails()
    {
        auto ok = []() -> QCoro::Task<int> { co_return 3; };
        auto failing = []() -> QCoro::Task<int> {
            co_await QCoro::sleepFor(1ms);
            throw AppException(QStringLiteral("nope"));
        };
        const auto data = QCoro::waitFor(guardedRun(ok()));
        QCOMPARE(data.dataValue(), std::optional<int>(3));
        const auto error = QCoro::waitFor(guardedRun(failing()));
        QVERIFY(error.isError());
        QCOMPARE(failureText(error.error()), QStringLiteral("nope"));
    }
};

// Expands to a main that makes a QCoreApplication, so the tests run with an event loop but no GUI.
QTEST_GUILESS_MAIN(RegistryTest)
#include "registry_test.moc"
