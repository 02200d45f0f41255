/*
 * Presents the settings to QML: rebuild copies the watched settings state into plain fields and
 * emits changed. Each control forwards to the settings holder through save, which turns a failure
 * into a message. Signing out goes through the session holder and, when it succeeds, on to the
 * login path.
 */
#include "features/settings/ui/settings_screen.h"

#include "app/app_router.h"
#include "core/error/app_exception.h"
#include "features/auth/providers/auth_provider.h"
#include "features/settings/providers/settings_provider.h"

#include <QPointer>

namespace vexo {

void SettingsScreen::rebuild()
{
    if (!isReady())
        return;
    const AsyncValue<SettingsStatePtr> settings = ref().watch(settingsProvider);
    // Cleared on every rebuild so an error text never outlives the error state.
    m_errorText.clear();
    // Data holding a null pointer falls through to the loading branch.
    if (const auto data = settings.dataValue(); data && *data) {
        m_settingsState = QStringLiteral("data");
        m_languageCode = (*data)->locale.canonicalLanguageCode();
        m_autoReconnect = (*data)->autoReconnect;
        m_launchAtStartup = (*data)->launchAtStartup;
    } else if (settings.isError()) {
        m_settingsState = QStringLiteral("error");
        m_errorText = QStringLiteral("Unable to load settings: ") + failureText(settings.error());
    } else {
        m_settingsState = QStringLiteral("loading");
    }
    emit changed();
}

void SettingsScreen::chooseLanguage(const QString &code)
{
    // An empty code is ignored rather than passed to LanguageLocale.
    if (!isReady() || code.isEmpty())
        return;
    save(ref().holder(settingsProvider).setLocale(LanguageLocale(code)));
}

void SettingsScreen::setAutoReconnect(bool enabled)
{
    if (isReady())
        save(ref().holder(settingsProvider).setAutoReconnect(enabled));
}

void SettingsScreen::setLaunchAtStartup(bool enabled)
{
    if (isReady())
        save(ref().holder(settingsProvider).setLaunchAtStartup(enabled));
}

QCoro::Task<void> SettingsScreen::save(QCoro::Task<void> setter)
{
    QPointer<SettingsScreen> self(this);
    QString failure;
    try {
        co_await std::move(setter);
    } catch (...) {
        failure = failureText(std::current_exception());
    }
    // The screen may be gone once the setter finishes; nothing is emitted then.
    if (!self)
        co_return;
    if (!failure.isEmpty())
        emit messageRequested(QStringLiteral("Could not save the setting: ") + failure);
    // A switch shows the stored state again, whether or not the value changed.
    emit changed();
}

void SettingsScreen::signOut()
{
    if (isReady())
        signOutAndLeave();
}

QCoro::Task<void> SettingsScreen::signOutAndLeave()
{
    QPointer<SettingsScreen> self(this);
    bool failed = false;
    try {
        co_await ref().holder(authProvider).logout();
    } catch (...) {
        // The session is over all the same; the router's redirect takes over.
        failed = true;
    }
    if (self && !failed)
        self->go(QString::fromLatin1(AppRouter::loginPath));
}

void SettingsScreen::back()
{
    go(QString::fromLatin1(AppRouter::homePath));
}

} // namespace vexo
