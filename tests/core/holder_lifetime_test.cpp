// The registry goes away (the application quits) while a state holder's operation waits for the
// Service API or the secure store: the operation still ends, and the holder lives until then.

#include "client_overrides.h"
#include "http_fixture.h"
#include "task_wait.h"

#include "core/storage/secure_storage.h"
#include "features/auth/providers/auth_provider.h"
#include "features/subscription/providers/subscription_provider.h"
#include "features/vpn/providers/node_provider.h"

#include <QtTest>

using namespace vexo;

namespace {

// The holder the registry makes, seen through a weak pointer.
template <class P>
ProviderOverride observed(const P &provider, std::shared_ptr<std::weak_ptr<void>> seen)
{
    // The factory keeps a weak reference to each holder it makes. The shared seen pointer outlives
    // the registry, so the test can tell when the last owner lets go without keeping the holder
    // alive itself.
    return provider.overrideWith([seen] {
        auto holder = std::make_shared<typename P::Holder>();
        *seen = holder;
        return holder;
    });
}

} // namespace

class HolderLifetimeTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void anOperationOutlivesTheRegistry_data()
    {
        QTest::addColumn<QString>("operation");
        QTest::newRow("node refresh") << "nodes";
        QTest::newRow("subscription refresh") << "subscription";
        QTest::newRow("sign-in") << "login";
        QTest::newRow("sign-out") << "logout";
        QTest::newRow("unauthorized answer") << "unauthorized";
    }

    void anOperationOutlivesTheRegistry()
    {
        QFETCH(QString, operation);
        waitForTask(SecureTokenStorage().saveTokens(QStringLiteral("t"), QStringLiteral("r")));
        HttpFixture server;
        server.setHandler([](const RecordedRequest &request) {
            // Every path answers with an empty list unless it is the subscription or the sign-in.
            // The 200 ms delay keeps each request pending while the registry is destroyed.
            FixtureAnswer answer = FixtureAnswer::json(200, R"({"data":[]})");
            if (request.path().endsWith("/subscription"))
                answer = FixtureAnswer::json(200, R"({"data":{"status":"active","days_left":3}})");
            if (request.path().endsWith("/login"))
                answer = FixtureAnswer::json(
                    200, R"({"data":{"token":"a","refresh_token":"b","user":{"id":"u","email":"e","lang":"en"}}})");
            answer.delayMs = 200;
            return answer;
        });

        auto seen = std::make_shared<std::weak_ptr<void>>();
        std::vector<ProviderOverride> overrides{apiClientAt(server.baseUrl())};
        // Only the holder under test is observed; the three auth operations share the auth
        // provider.
        if (operation == "nodes")
            overrides.push_back(observed(nodeProvider, seen));
        else if (operation == "subscription")
            overrides.push_back(observed(subscriptionProvider, seen));
        else
            overrides.push_back(observed(authProvider, seen));
        auto registry = std::make_unique<Registry>(std::make_shared<QtTimerSource>(), std::move(overrides));

        std::optional<QCoro::Task<void>> running;
        // The first load has ended, so that only the operation can keep the holder.
        if (operation == "nodes") {
            QTRY_VERIFY(registry->read(nodeProvider).isData());
            running.emplace(registry->holder(nodeProvider).refresh());
        } else if (operation == "subscription") {
            QTRY_VERIFY(registry->read(subscriptionProvider).isData());
            running.emplace(registry->holder(subscriptionProvider).refresh());
        } else {
            auto &auth = registry->holder(authProvider);
            QTRY_VERIFY(!registry->read(authProvider).isLoading());
            if (operation == "login") {
                // The wrapper drops login's result, so that running can hold a Task<void>.
                running.emplace([](AuthController &controller) -> QCoro::Task<void> {
                    co_await controller.login(QStringLiteral("e@x.test"), QStringLiteral("pw"));
                }(auth));
            } else if (operation == "logout") {
                running.emplace(auth.logout());
            } else {
                running.emplace(auth.handleUnauthorized());
            }
        }

        // The request is still pending here; the holder survives because the running operation
        // keeps it.
        registry.reset();
        QVERIFY(!seen->expired());
        try {
            waitForTask(std::move(*running));
        } catch (const std::exception &) {
            // Whatever it needed of the registry afterwards is gone; it ends all the same.
        }
        // Once the operation has ended, nothing keeps the holder any more.
        QTRY_VERIFY(seen->expired());
    }
};

QTEST_GUILESS_MAIN(HolderLifetimeTest)
#include "holder_lifetime_test.moc"
