#pragma once

// The user's settings in memory: loaded from the preferences at first use, changed on request.

#include "core/registry/provider_registry.h"
#include "core/storage/local_storage.h"
#include "l10n/language_locale.h"

#include <memory>
#include <optional>

namespace vexo {

// Immutable; a change is a new value. Held as std::shared_ptr<const SettingsState>, so that the
// registry sees every new state as a change (no equality of its own).
struct SettingsState {
    const LanguageLocale locale;
    const bool autoReconnect;
    const bool launchAtStartup;

    // The fields to replace; a missing one keeps its value: state.copyWith({.autoReconnect = false}).
    struct Changes {
        std::optional<LanguageLocale> locale = std::nullopt;
        std::optional<bool> autoReconnect = std::nullopt;
        std::optional<bool> launchAtStartup = std::nullopt;
    };
    SettingsState copyWith(const Changes &changes) const;

    // Chinese, automatic reconnection on, start at sign-in off.
    static SettingsState defaults();
};

using SettingsStatePtr = std::shared_ptr<const SettingsState>;

class SettingsController : public AsyncStateHolder<SettingsStatePtr> {
public:
    // Reads the language, then automatic reconnection, then start at sign-in. The locale is the
    // stored code exactly as stored.
    QCoro::Task<SettingsStatePtr> build() override;

    // Each setter stores first and then sets the state to data on the current data, or on the
    // defaults while loading or failed. A value that could not be stored is still in force for
    // the rest of the run: the state changes, then the store's failure goes to the caller, whose
    // text form the settings screen shows.

    // Stores the canonical language code; the state keeps the locale as given.
    QCoro::Task<void> setLocale(LanguageLocale locale);
    QCoro::Task<void> setAutoReconnect(bool enabled);
    // Stores the flag, then switches the process-wide sign-in start registration on or off. A
    // failed switch leaves the state as it was and goes to the caller.
    QCoro::Task<void> setLaunchAtStartup(bool enabled);

private:
    std::shared_ptr<LocalStorage> _storage() const;
    SettingsState base() const;
    void setData(SettingsState next);
};

inline const Provider<std::shared_ptr<LocalStorage>> localStorageProvider{
    "localStorageProvider", [](Ref &) { return std::make_shared<LocalStorage>(); }};

inline const AsyncStateHolderProvider<SettingsController> settingsProvider{"settingsProvider"};

} // namespace vexo
