#pragma once

#include "features/subscription/data/subscription_state.h"

#include <qcoro/qcorotask.h>

#include <memory>

namespace vexo {

class ApiClient;

class SubscriptionService {
public:
    explicit SubscriptionService(std::shared_ptr<ApiClient> client);

    // The signed-in user's subscription. Raises AppException on any failure.
    QCoro::Task<SubscriptionState> getCurrentSubscription();

private:
    QCoro::Task<SubscriptionState> fetch();

    std::shared_ptr<ApiClient> _client;
};

} // namespace vexo
