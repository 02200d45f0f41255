#pragma once

#include "core/registry/provider_registry.h"
#include "features/subscription/data/subscription_service.h"

#include <memory>

namespace vexo {

using SubscriptionStatePtr = std::shared_ptr<const SubscriptionState>;

class SubscriptionController : public AsyncStateHolder<SubscriptionStatePtr> {
public:
    QCoro::Task<SubscriptionStatePtr> build() override;
    // Loads again; a failure becomes the error state at once (no retries). Never raises.
    QCoro::Task<void> refresh();

private:
    std::shared_ptr<SubscriptionService> _service() const;
};

extern const Provider<std::shared_ptr<SubscriptionService>> subscriptionServiceProvider;
extern const AsyncStateHolderProvider<SubscriptionController> subscriptionProvider;

} // namespace vexo
