/*
 * Registers the subscription feature with the provider registry: one provider makes the service
 * from the API client, the other holds the controller's async state. build() loads once, and
 * refresh() shows loading and then the new result or error.
 */
#include "features/subscription/providers/subscription_provider.h"

#include "core/registry/guarded_run.h"
#include "features/auth/providers/auth_provider.h"

namespace vexo {

const Provider<std::shared_ptr<SubscriptionService>> subscriptionServiceProvider{
    "subscriptionServiceProvider",
    [](Ref &ref) { return std::make_shared<SubscriptionService>(ref.watch(apiClientProvider)); }};

const AsyncStateHolderProvider<SubscriptionController> subscriptionProvider{"subscriptionProvider"};

std::shared_ptr<SubscriptionService> SubscriptionController::_service() const
{
    return ref().read(subscriptionServiceProvider);
}

QCoro::Task<SubscriptionStatePtr> SubscriptionController::build()
{
    const SubscriptionState state = co_await _service()->getCurrentSubscription();
    // Wrapped as a pointer to const, so every reader of the state shares one snapshot that none
    // can change.
    co_return std::make_shared<const SubscriptionState>(state);
}

QCoro::Task<void> SubscriptionController::refresh()
{
    const auto self = keepAlive();
    setState(AsyncValue<SubscriptionStatePtr>::loading());
    // build() is run again through guardedRun, whose outcome, a value or an error, replaces the
    // loading state set just above.
    setState(co_await guardedRun(build()));
}

} // namespace vexo
