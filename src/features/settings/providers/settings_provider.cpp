/*
 * Holds the user's settings as an immutable state that is rebuilt on every change. build reads the
 * three preferences from LocalStorage. Each setter awaits its write through outcomeOf, applies the
 * new value on top of base(), then raises any write failure. setLaunchAtStartup also switches the
 * sign-in start registration between the write and the state change.
 */
#include "features/settings/providers/settings_provider.h"

#include "core/desktop/sign_in_start_registration.h"

namespace vexo {

SettingsState SettingsState::copyWith(const Changes &changes) const
{
    return SettingsState{
        changes.locale.value_or(locale),
        changes.autoReconnect.value_or(autoReconnect),
        changes.launchAtStartup.value_or(launchAtStartup),
    };
}

SettingsState SettingsState::defaults()
{
    return SettingsState{LanguageLocale(QStringLiteral("zh")), true, false};
}

std::shared_ptr<LocalStorage> SettingsController::_storage() const
{
    return ref().read(localStorageProvider);
}

SettingsState SettingsController::base() const
{
    if (const auto current = state().dataValue())
        return **current;
    return SettingsState::defaults();
}

void SettingsController::setData(SettingsState next)
{
    setState(AsyncValue<SettingsStatePtr>::data(std::make_shared<const SettingsState>(std::move(next))));
}

QCoro::Task<SettingsStatePtr> SettingsController::build()
{
    const auto storage = _storage();
    // The three reads run one after another, not together.
    const QString language = co_await storage->readLanguage();
    const bool autoReconnect = co_await storage->readAutoReconnect();
    const bool launchAtStartup = co_await storage->readLaunchAtStartup();
    co_return std::make_shared<const SettingsState>(
        SettingsState{LanguageLocale(language), autoReconnect, launchAtStartup});
}

namespace {
struct WriteOutcome {
    std::exception_ptr failure;
};

// Waits for a preference write and hands back its failure instead of raising it.
QCoro::Task<WriteOutcome> outcomeOf(QCoro::Task<void> write)
{
    // Catching here lets the setter change the state before the failure reaches the caller.
    WriteOutcome outcome;
    try {
        co_await std::move(write);
    } catch (...) {
        outcome.failure = std::current_exception();
    }
    co_return outcome;
}
} // namespace

QCoro::Task<void> SettingsController::setLocale(LanguageLocale locale)
{
    const auto self = keepAlive();
    const auto storage = _storage();
    const WriteOutcome saved = co_await outcomeOf(storage->saveLanguage(locale.canonicalLanguageCode()));
    // base() is read after the await, so a change made meanwhile by another setter is kept rather
    // than overwritten.
    setData(base().copyWith({.locale = locale}));
    if (saved.failure)
        std::rethrow_exception(saved.failure);
}

QCoro::Task<void> SettingsController::setAutoReconnect(bool enabled)
{
    const auto self = keepAlive();
    const auto storage = _storage();
    const WriteOutcome saved = co_await outcomeOf(storage->saveAutoReconnect(enabled));
    setData(base().copyWith({.autoReconnect = enabled}));
    if (saved.failure)
        std::rethrow_exception(saved.failure);
}

QCoro::Task<void> SettingsController::setLaunchAtStartup(bool enabled)
{
    const auto self = keepAlive();
    const auto storage = _storage();
    const WriteOutcome saved = co_await outcomeOf(storage->saveLaunchAtStartup(enabled));
    // A failed registration leaves the state as it was.
    auto &registration = SignInStartRegistration::instance();
    // By this point the flag is already stored; if the registration throws, the stored flag holds
    // the new value while the state keeps the old one.
    if (enabled)
        co_await registration.enable();
    else
        co_await registration.disable();
    setData(base().copyWith({.launchAtStartup = enabled}));
    if (saved.failure)
        std::rethrow_exception(saved.failure);
}

} // namespace vexo
