#pragma once

#include "core/registry/provider_registry.h"
#include "features/auth/data/auth_service.h"

#include <chrono>
#include <memory>
#include <optional>

namespace vexo {

class TokenStorage;
class ApiClient;

// The session: restored from the secure store at start, changed by sign-in, sign-out and a 401.
// Its value is the session, or none when signed out.
class AuthController : public AsyncStateHolder<AuthSessionPtr> {
public:
    QCoro::Task<AuthSessionPtr> build() override;

    // True when signed in; a failure ends in the error state and is not raised.
    QCoro::Task<bool> login(QString email, QString password);
    // Always ends the session locally; then raises the sign-out call's failure, if any.
    QCoro::Task<void> logout();
    // Ends the session without asking the service.
    QCoro::Task<void> handleUnauthorized();

private:
    QCoro::Task<AuthSessionPtr> signIn(QString email, QString password);
    std::shared_ptr<TokenStorage> _storage() const;
    std::shared_ptr<AuthService> _service() const;
};

// The client of the service, wired to the token store and to the session's 401 handling.
// `baseUrl` and `transferTimeout` default to the compiled-in settings.
std::shared_ptr<ApiClient> makeApiClient(Ref &ref, std::optional<QString> baseUrl = std::nullopt,
                                         std::optional<std::chrono::milliseconds> transferTimeout = std::nullopt);

extern const Provider<std::shared_ptr<TokenStorage>> tokenStorageProvider;
extern const Provider<std::shared_ptr<ApiClient>> apiClientProvider;
extern const Provider<std::shared_ptr<AuthService>> authServiceProvider;
extern const AsyncStateHolderProvider<AuthController> authProvider;

} // namespace vexo
