#include "features/auth/data/auth_service.h"

#include "core/api/api_client.h"
#include "core/api/api_endpoints.h"
#include "core/json/json_text.h"
#include "core/json/json_members.h"

namespace vexo {

namespace {

// Built outside any coroutine: braced member lists inside coroutines trip the compiler.
OrderedJsonObject loginBody(const QString &email, const QString &password)
{
    return OrderedJsonObject{{QStringLiteral("email"), AuthService::normalizeEmail(email)},
                             {QStringLiteral("password"), password}};
}

AuthSession sessionFromAnswer(const QJsonObject &data)
{
    const QJsonObject user = json::requiredObject(data, QStringLiteral("user"));
    const QString token = json::requiredString(data, QStringLiteral("token"));
    const QString refreshToken = json::requiredString(data, QStringLiteral("refresh_token"));
    const AuthUser checkedUser{json::requiredString(user, QStringLiteral("id")),
                               json::requiredString(user, QStringLiteral("email")),
                               json::requiredString(user, QStringLiteral("lang"))};
    Q_UNUSED(checkedUser); // validated only; the session does not keep it
    return AuthSession{token, refreshToken};
}

QCoro::Task<AuthSession> requestLogin(std::shared_ptr<ApiClient> client, OrderedJsonObject body)
{
    const HttpResponse response = co_await client->httpClient().post(ApiEndpoints::login, std::move(body), ExpectBody::Object);
    co_return sessionFromAnswer(readDataObject(response));
}

} // namespace

AuthService::AuthService(std::shared_ptr<ApiClient> client) : _client(std::move(client)) {}

QString AuthService::normalizeEmail(const QString &email)
{
    // QString::toLower maps by Unicode alone, never by the user's locale (no Turkish dotless i).
    return email.trimmed().toLower();
}

QCoro::Task<AuthSession> AuthService::login(QString email, QString password)
{
    co_return co_await ApiClient::guarded(requestLogin(_client, loginBody(email, password)));
}

QCoro::Task<void> AuthService::logout()
{
    const auto client = _client; // the service may go away while this waits
    std::exception_ptr failure;
    try {
        co_await client->httpClient().post(ApiEndpoints::logout);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure)
        co_return;
    const AppException error = ApiClient::formatError(failure);
    if (error.statusCode() != 401)
        throw error;
}

} // namespace vexo
