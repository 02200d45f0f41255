#pragma once

#include "core/api/http_client.h"
#include "core/error/app_exception.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

namespace vexo {

class TokenStorage;

// The one gateway to the Service API. It owns the HTTP client that the services send their
// requests through, adds the session's bearer token to each request, ends the session when the
// Service API answers 401, and turns every failure into an AppException.
class ApiClient : private HttpHooks {
public:
    using UnauthorizedCallback = std::function<QCoro::Task<void>()>;

    // `baseUrl` and `transferTimeout` default to the compiled-in settings.
    ApiClient(std::shared_ptr<TokenStorage> tokenStorage, UnauthorizedCallback onUnauthorized,
              std::optional<QString> baseUrl = std::nullopt,
              std::optional<std::chrono::milliseconds> transferTimeout = std::nullopt);
    ApiClient(const ApiClient &) = delete;
    ApiClient &operator=(const ApiClient &) = delete;
    ~ApiClient() override;

    const std::shared_ptr<TokenStorage> &tokenStorage() const { return m_tokenStorage; }
    HttpClient &httpClient() { return m_httpClient; }

    // The AppException for any failure. A failure body whose "message" is present but not a text
    // makes this throw a TypeConversionError instead.
    static AppException formatError(const std::exception_ptr &failure);

    // Awaits `work` and turns whatever it fails with into formatError's AppException. Services
    // run each operation's whole work (requests, envelope, conversions) inside one guard:
    //     co_return co_await ApiClient::guarded(requestLogin(client, body));
    template <class T>
    static QCoro::Task<T> guarded(QCoro::Task<T> work);

    static QString _defaultBaseUrl();
    static std::chrono::milliseconds defaultTransferTimeout();

private:
    QCoro::Task<HttpRequest> onRequest(HttpRequest request) override;
    QCoro::Task<void> onError(HttpFailure failure) override;

    std::shared_ptr<TokenStorage> m_tokenStorage;
    UnauthorizedCallback m_onUnauthorized;
    HttpClient m_httpClient;
};

// Envelope of the Service API: the payload sits in the member "data" of the answer's object.
QJsonObject readDataObject(const HttpResponse &response);
QJsonArray readDataArray(const HttpResponse &response);

// ---------------------------------------------------------------------------------------------

template <class T>
QCoro::Task<T> ApiClient::guarded(QCoro::Task<T> work)
{
    std::exception_ptr failure;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(work);
            co_return;
        } else {
            co_return co_await std::move(work);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    throw formatError(failure);
}

} // namespace vexo
