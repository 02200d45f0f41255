/*
 * Builds a SubscriptionState from the service's JSON, filling defaults for absent members and
 * rejecting present members of the wrong kind.
 */
#include "features/subscription/data/subscription_state.h"

#include "core/error/app_exception.h"
#include "core/json/iso8601.h"
#include "core/json/json_members.h"

namespace vexo {

SubscriptionState SubscriptionState::fromJson(const QJsonObject &json)
{
    const QJsonValue plan = json.value(QStringLiteral("plan"));
    json::optionalString(json, QStringLiteral("id")); // checked, not kept

    SubscriptionState state;
    // A missing status becomes "inactive" and a missing days_left becomes 0, so an empty object
    // gives a state whose isActive() is false.
    state.status = json::optionalString(json, QStringLiteral("status")).value_or(QStringLiteral("inactive"));
    state.daysLeft = json::optionalInteger(json, QStringLiteral("days_left")).value_or(0);

    // expires_at is validated but never stored: a present string that is not ISO 8601 throws
    // TypeConversionError, and an absent one passes.
    if (const auto expiresAt = json::optionalString(json, QStringLiteral("expires_at"));
        expiresAt && !isIso8601DateTime(*expiresAt)) {
        throw TypeConversionError(QStringLiteral("Member \"expires_at\" is not an ISO 8601 date-time: %1").arg(*expiresAt));
    }
    // A plan that is missing or not an object leaves planNameZh empty instead of failing the
    // parse.
    if (plan.isObject())
        state.planNameZh = json::optionalString(plan.toObject(), QStringLiteral("nameZh"));
    return state;
}

} // namespace vexo
