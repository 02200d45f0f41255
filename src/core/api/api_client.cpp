#include "core/api/api_client.h"

#include "core/api/api_settings.h"
#include "core/json/json_members.h"
#include "core/storage/secure_storage.h"

namespace vexo {

ApiClient::ApiClient(std::shared_ptr<TokenStorage> tokenStorage, UnauthorizedCallback onUnauthorized,
                     std::optional<QString> baseUrl, std::optional<std::chrono::milliseconds> transferTimeout)
    : m_tokenStorage(std::move(tokenStorage)),
      m_onUnauthorized(std::move(onUnauthorized)),
      m_httpClient(baseUrl.value_or(_defaultBaseUrl()), transferTimeout.value_or(defaultTransferTimeout()))
{
    if (!m_tokenStorage)
        throw InvalidArgumentError(QStringLiteral("ApiClient needs a token storage"));
    if (!m_onUnauthorized)
        throw InvalidArgumentError(QStringLiteral("ApiClient needs an unauthorized callback"));
    m_httpClient.addHooks(this);
}

ApiClient::~ApiClient() = default;

QString ApiClient::_defaultBaseUrl()
{
    return QStringLiteral(VEXO_API_DEFAULT_BASE_URL);
}

std::chrono::milliseconds ApiClient::defaultTransferTimeout()
{
    return std::chrono::milliseconds(VEXO_API_DEFAULT_TRANSFER_TIMEOUT_MS);
}

QCoro::Task<HttpRequest> ApiClient::onRequest(HttpRequest request)
{
    // Read for every request: the session may have changed since the last one.
    const std::optional<QString> token = co_await m_tokenStorage->readAccessToken();
    if (token && !token->isEmpty())
        request.setHeader("Authorization", "Bearer " + token->toUtf8());
    else
        request.removeHeader("Authorization");
    co_return request;
}

QCoro::Task<void> ApiClient::onError(HttpFailure failure)
{
    if (!failure.response() || failure.response()->statusCode != 401)
        co_return;
    // Each step runs even if the one before failed, so that the session still ends where it can;
    // the caller gets the 401 failure either way.
    try {
        co_await m_tokenStorage->clearTokens();
    } catch (...) {
    }
    try {
        co_await m_onUnauthorized();
    } catch (...) {
    }
}

AppException ApiClient::formatError(const std::exception_ptr &failure)
{
    if (!failure)
        throw InvalidArgumentError(QStringLiteral("formatError needs a failure"));
    try {
        std::rethrow_exception(failure);
    } catch (const HttpFailure &httpFailure) {
        std::optional<QString> bodyMessage;
        const std::optional<HttpResponse> &response = httpFailure.response();
        if (response && response->body.isObject()) {
            const QJsonObject body = response->body.object();
            bodyMessage = json::optionalString(body, QStringLiteral("message"));
        }
        QString message = bodyMessage ? *bodyMessage
                                      : httpFailure.explanation().value_or(QStringLiteral("Network request failed"));
        std::optional<int> statusCode;
        if (response)
            statusCode = response->statusCode;
        return AppException(message, statusCode);
    } catch (...) {
        // Anything else, an AppException included, gives its text form and no status: only an
        // answer of the HTTP client carries one.
        return AppException(failureText(failure));
    }
}

namespace {
QJsonValue dataOf(const HttpResponse &response)
{
    // An absent body, or one that is no object, has no "data".
    return response.body.isObject() ? response.body.object().value(QStringLiteral("data"))
                                    : QJsonValue(QJsonValue::Undefined);
}
} // namespace

QJsonObject readDataObject(const HttpResponse &response)
{
    return json::asObject(dataOf(response), QStringLiteral("Member \"data\""));
}

QJsonArray readDataArray(const HttpResponse &response)
{
    return json::asArray(dataOf(response), QStringLiteral("Member \"data\""));
}

} // namespace vexo
