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

SettingsState SettingsController::_base() const
{
    if (const auto current = state().dataValue())
        return **current;
    return SettingsState::defaults();
}

void SettingsController::_setData(SettingsState next)
{
    setState(AsyncValue<SettingsStatePtr>::data(std::make_shared<const SettingsState>(std::move(next))));
}

QCoro::Task<SettingsStatePtr> SettingsController::build()
{
    const auto storage = _storage();
    const QString language = co_await storage->readLanguage();
    const bool autoReconnect = co_await storage->readAutoReconnect();
    const bool launchAtStartup = co_await storage->readLaunchAtStartup();
    co_return std::make_shared<const SettingsState>(
        SettingsState{LanguageLocale(language), autoReconnect, launchAtStartup});
}

QCoro::Task<void> SettingsController::setLocale(LanguageLocale locale)
{
    const auto storage = _storage();
    co_await storage->saveLanguage(locale.canonicalLanguageCode());
    _setData(_base().copyWith({.locale = locale}));
}

QCoro::Task<void> SettingsController::setAutoReconnect(bool enabled)
{
    const auto storage = _storage();
    co_await storage->saveAutoReconnect(enabled);
    _setData(_base().copyWith({.autoReconnect = enabled}));
}

QCoro::Task<void> SettingsController::setLaunchAtStartup(bool enabled)
{
    const auto storage = _storage();
    co_await storage->saveLaunchAtStartup(enabled);
    auto &registration = SignInStartRegistration::instance();
    if (enabled)
        co_await registration.enable();
    else
        co_await registration.disable();
    _setData(_base().copyWith({.launchAtStartup = enabled}));
}

} // namespace vexo
