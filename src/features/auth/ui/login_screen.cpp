/*
 * Connects the sign-in screen to the session holder. A listener turns error states into
 * signInFailed, rebuild mirrors the loading state, and submit validates before starting a sign-in
 * that goes home on success.
 */
#include "features/auth/ui/login_screen.h"

#include "app/app_router.h"
#include "features/auth/providers/auth_provider.h"
#include "features/auth/ui/login_form.h"

#include <QPointer>

namespace vexo {

void LoginScreen::attached()
{
    ref().listen(authProvider, [this](const AsyncValue<AuthSessionPtr> &, const AsyncValue<AuthSessionPtr> &next) {
        if (next.hasError())
            emit signInFailed();
    });
}

void LoginScreen::rebuild()
{
    if (!isReady())
        return;
    const bool loading = ref().watch(authProvider).isLoading();
    // Emits only on a real change, so QML gets no notification for rebuilds that leave loading as
    // it was.
    if (loading != m_loading) {
        m_loading = loading;
        emit loadingChanged();
    }
}

void LoginScreen::submit(const QString &email, const QString &password)
{
    if (!isReady() || m_loading)
        return;
    m_emailErrorKey = vexo::emailErrorKey(email).value_or(QString());
    m_passwordErrorKey = vexo::passwordErrorKey(password).value_or(QString());
    // Emitted even when both checks pass, so cleared keys also remove messages already shown.
    emit validated();
    if (!m_emailErrorKey.isEmpty() || !m_passwordErrorKey.isEmpty())
        return;
    signIn(email, password);
}

QCoro::Task<void> LoginScreen::signIn(QString email, QString password)
{
    // The screen may be destroyed while the sign-in is awaited; the guard keeps navigation off a
    // deleted object.
    QPointer<LoginScreen> self(this);
    bool signedIn = false;
    try {
        signedIn = co_await ref().holder(authProvider).login(std::move(email), std::move(password));
    } catch (...) {
        // The session state carries the failure, and the listener reports it.
    }
    if (self && signedIn)
        self->go(QString::fromLatin1(AppRouter::homePath));
}

} // namespace vexo
