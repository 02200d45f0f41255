/*
 * Turns an optional subscription state into the badge's active flag and its text.
 */
#include "features/subscription/ui/subscription_badge.h"

namespace vexo {

SubscriptionBadgeContent subscriptionBadgeContent(const std::optional<SubscriptionState> &state)
{
    if (!state || !state->isActive())
        return {false, QStringLiteral("No active subscription")};
    const QString plan = state->planNameZh.value_or(QStringLiteral("Membership"));
    // Example: an active state with no planNameZh and daysLeft 12 gives "Membership · 12 days
    // left".
    return {true, plan + QStringLiteral(" \u00B7 ") + QString::number(state->daysLeft) + QStringLiteral(" days left")};
}

} // namespace vexo
