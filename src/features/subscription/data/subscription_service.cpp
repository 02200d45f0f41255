/*
 * Fetches the signed-in user's subscription and turns the answer's data object into a
 * SubscriptionState. getCurrentSubscription only runs fetch through ApiClient::guarded; fetch does
 * the GET and the parsing.
 */
#include "features/subscription/data/subscription_service.h"

#include "core/api/api_client.h"
#include "core/api/api_endpoints.h"

namespace vexo {

SubscriptionService::SubscriptionService(std::shared_ptr<ApiClient> client) : _client(std::move(client)) {}

QCoro::Task<SubscriptionState> SubscriptionService::getCurrentSubscription()
{
    co_return co_await ApiClient::guarded(fetch());
}

QCoro::Task<SubscriptionState> SubscriptionService::fetch()
{
    // Copied into the coroutine frame so the client stays alive across the await, even if the
    // service goes away meanwhile.
    const auto client = _client;
    const HttpResponse response = co_await client->httpClient().get(ApiEndpoints::subscription, {}, ExpectBody::Object);
    co_return SubscriptionState::fromJson(readDataObject(response));
}

} // namespace vexo
