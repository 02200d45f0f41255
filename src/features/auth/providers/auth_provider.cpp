/*
 * Wires the session into the provider registry: token storage, an API client whose unauthorized
 * callback reaches the session holder, the auth service over that client, and the AuthController
 * holding the session. The controller restores the session from storage when built. Every path
 * that ends the session clears the stored tokens before setting the state to no session. Each
 * controller operation takes keepAlive first so the holder outlives its awaits.
 */
#include "features/auth/providers/auth_provider.h"

#include "core/api/api_client.h"
#include "core/registry/guarded_run.h"
#include "core/storage/secure_storage.h"

namespace vexo {

const Provider<std::shared_ptr<TokenStorage>> tokenStorageProvider{
    "tokenStorageProvider", [](Ref &) -> std::shared_ptr<TokenStorage> { return std::make_shared<SecureTokenStorage>(); }};

namespace {
QCoro::Task<void> noSessionToEnd()
{
    co_return;
}
} // namespace

std::shared_ptr<ApiClient> makeApiClient(Ref &ref, std::optional<QString> baseUrl,
                                         std::optional<std::chrono::milliseconds> transferTimeout)
{
    auto storage = ref.watch(tokenStorageProvider);
    // The 401 rule ends the session through the holder, looked up when the answer arrives. A
    // request may still be under way when the registry (and this reference) goes away; its answer
    // then has no session left to end.
    auto attached = std::make_shared<bool>(true);
    // Cleared when the registry disposes this reference, after which the raw pointer captured
    // below must not be used; the callback checks this flag first.
    ref.onDispose([attached] { *attached = false; });
    Ref *self = &ref;
    return std::make_shared<ApiClient>(
        storage,
        [self, attached]() -> QCoro::Task<void> {
            if (!*attached)
                return noSessionToEnd();
            return self->holder(authProvider).handleUnauthorized();
        },
        std::move(baseUrl), transferTimeout);
}

const Provider<std::shared_ptr<ApiClient>> apiClientProvider{"apiClientProvider",
                                                             [](Ref &ref) { return makeApiClient(ref); }};

const Provider<std::shared_ptr<AuthService>> authServiceProvider{
    "authServiceProvider", [](Ref &ref) { return std::make_shared<AuthService>(ref.watch(apiClientProvider)); }};

const AsyncStateHolderProvider<AuthController> authProvider{"authProvider"};

std::shared_ptr<TokenStorage> AuthController::_storage() const
{
    return ref().read(tokenStorageProvider);
}

std::shared_ptr<AuthService> AuthController::_service() const
{
    return ref().read(authServiceProvider);
}

QCoro::Task<AuthSessionPtr> AuthController::build()
{
    auto storage = _storage();
    const std::optional<QString> accessToken = co_await storage->readAccessToken();
    const std::optional<QString> refreshToken = co_await storage->readRefreshToken();
    // Both tokens must be present; with only one stored the session starts signed out.
    if (!accessToken || !refreshToken)
        co_return AuthSessionPtr{};
    co_return std::make_shared<const AuthSession>(AuthSession{*accessToken, *refreshToken});
}

QCoro::Task<AuthSessionPtr> AuthController::signIn(QString email, QString password)
{
    const AuthSession session = co_await _service()->login(std::move(email), std::move(password));
    // A failed save fails the whole sign-in, even after the service has accepted the credentials.
    co_await _storage()->saveTokens(session.token, session.refreshToken);
    co_return std::make_shared<const AuthSession>(session);
}

QCoro::Task<bool> AuthController::login(QString email, QString password)
{
    const auto self = keepAlive();
    // The loading state is what LoginScreen watches to disable the form while this runs.
    setState(AsyncValue<AuthSessionPtr>::loading());
    const auto outcome = co_await guardedRun(signIn(std::move(email), std::move(password)));
    setState(outcome);
    co_return !state().hasError();
}

QCoro::Task<void> AuthController::logout()
{
    const auto self = keepAlive();
    std::exception_ptr failure;
    try {
        co_await _service()->logout();
    } catch (...) {
        failure = std::current_exception();
    }
    // Runs whether or not the service call failed; if the clearing itself fails, that failure is
    // raised and the state stays as it was.
    co_await _storage()->clearTokens();
    setState(AsyncValue<AuthSessionPtr>::data(nullptr));
    if (failure)
        std::rethrow_exception(failure);
}

QCoro::Task<void> AuthController::handleUnauthorized()
{
    const auto self = keepAlive();
    co_await _storage()->clearTokens();
    setState(AsyncValue<AuthSessionPtr>::data(nullptr));
}

} // namespace vexo
