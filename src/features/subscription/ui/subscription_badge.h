#pragma once

// What the subscription badge says: the plan and the days left while the subscription is active,
// "No active subscription" otherwise (also while it loads or failed to load).

#include "features/subscription/data/subscription_state.h"

#include <QString>

#include <optional>

namespace vexo {

struct SubscriptionBadgeContent {
    bool active;
    QString text;
};

SubscriptionBadgeContent subscriptionBadgeContent(const std::optional<SubscriptionState> &state);

} // namespace vexo
