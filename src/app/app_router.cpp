/*
 * Routes the application between its QML pages. `go` runs each target through the redirect rule
 * before the location is stored, and `locationChanged` then tells QML that the location and the
 * page changed. The provider wires the rule to the session, and a refresh notifier that listens to
 * the session calls `go` again on the current location, so signing in or out moves the user
 * without any screen asking for it.
 */
#include "app/app_router.h"

#include "features/auth/providers/auth_provider.h"

namespace vexo {

namespace {

// A redirect that keeps redirecting is a defect of the rule; stop rather than loop forever.
constexpr int redirectLimit = 5;

QString pathOf(const QString &location)
{
    // "/settings?tab=1" gives "/settings", since the query starts at index 9.
    const qsizetype query = location.indexOf(QLatin1Char('?'));
    return query < 0 ? location : location.left(query);
}

QUrl pageUrl(const char *file)
{
    return QUrl(QStringLiteral("qrc:/VexoVpn/") + QString::fromLatin1(file));
}

} // namespace

// --- RouterRefreshNotifier ----------------------------------------------------------------------

RouterRefreshNotifier::RouterRefreshNotifier(Ref &ref)
{
    // Both the old and the new value are ignored; any change only re-runs the rule.
    _subscription = ref.listen(authProvider, [this](const AsyncValue<AuthSessionPtr> &, const AsyncValue<AuthSessionPtr> &) {
        notifyListeners();
    });
}

void RouterRefreshNotifier::addListener(std::function<void()> listener)
{
    // After `dispose`, new listeners are dropped, so a late `refreshOn` has no effect.
    if (!m_disposed)
        m_listeners.push_back(std::move(listener));
}

void RouterRefreshNotifier::notifyListeners()
{
    // The loop works on a copy, so a listener that adds listeners or disposes the notifier does
    // not change the list being walked.
    const auto listeners = m_listeners;
    for (const auto &listener : listeners)
        listener();
}

void RouterRefreshNotifier::dispose()
{
    _subscription.close();
    m_listeners.clear();
    m_disposed = true;
}

// --- AppRouter ----------------------------------------------------------------------------------

AppRouter::AppRouter(QList<AppRoute> routes, Redirect redirect, QString initialLocation, QUrl notFoundPage)
    : m_routes(std::move(routes)), m_redirect(std::move(redirect)), m_notFoundPage(std::move(notFoundPage)),
      m_location(std::move(initialLocation))
{
    // The initial location goes through the rule like any other.
    go(m_location);
}

void AppRouter::refreshOn(RouterRefreshNotifier &notifier)
{
    notifier.addListener([this] { go(m_location); });
}

void AppRouter::go(const QString &location)
{
    if (m_disposed)
        return;
    QString next = location;
    for (int i = 0; i < redirectLimit; ++i) {
        // The rule reads the router, so the candidate is made the location only for the duration
        // of the call and then restored, and no signal is emitted for it.
        const QString current = std::exchange(m_location, next);
        const std::optional<QString> redirected = m_redirect ? m_redirect(*this) : std::nullopt;
        m_location = current;
        // Example: signed out, go("/settings") yields "/login"; the second pass finds "/login"
        // acceptable and stops. After `redirectLimit` passes, the last target is kept without
        // another check.
        if (!redirected || *redirected == next)
            break;
        next = *redirected;
    }
    setLocation(next);
}

void AppRouter::setLocation(QString location)
{
    // Going to the current location emits nothing.
    if (location == m_location)
        return;
    m_location = std::move(location);
    emit locationChanged();
}

const AppRoute *AppRouter::matchedRoute() const
{
    const QString path = pathOf(m_location);
    for (const AppRoute &route : m_routes) {
        // Paths must match exactly; there are no parameters or prefixes.
        if (route.path == path)
            return &route;
    }
    return nullptr;
}

QString AppRouter::matchedLocation() const
{
    const AppRoute *route = matchedRoute();
    return route ? route->path : QString();
}

QUrl AppRouter::page() const
{
    const AppRoute *route = matchedRoute();
    return route ? route->page : m_notFoundPage;
}

void AppRouter::dispose()
{
    m_disposed = true;
    m_redirect = nullptr;
    // Drops every connection this object made or received, so QML stops hearing about it.
    disconnect();
}

// --- The application's router -------------------------------------------------------------------

std::optional<QString> sessionRedirect(bool sessionLoading, bool signedIn, const QString &matchedLocation)
{
    // While the session is still loading, the location stays as it is; the refresh after loading
    // applies the rule.
    if (sessionLoading)
        return std::nullopt;
    const bool onLogin = matchedLocation == QLatin1String(AppRouter::loginPath);
    if (!signedIn && !onLogin)
        return QString::fromLatin1(AppRouter::loginPath);
    if (signedIn && onLogin)
        return QString::fromLatin1(AppRouter::homePath);
    return std::nullopt;
}

const Provider<AppRouterPtr> appRouterProvider{"appRouterProvider", [](Ref &ref) {
    auto notifier = std::make_shared<RouterRefreshNotifier>(ref);
    ref.onDispose([notifier] { notifier->dispose(); });

    QList<AppRoute> routes{
        {QString::fromLatin1(AppRouter::loginPath), pageUrl("features/auth/ui/LoginPage.qml")},
        {QString::fromLatin1(AppRouter::homePath), pageUrl("features/vpn/ui/HomePage.qml")},
        {QString::fromLatin1(AppRouter::settingsPath), pageUrl("features/settings/ui/SettingsPage.qml")},
    };
    Ref *reference = &ref;
    auto redirect = [reference](const AppRouter &router) -> std::optional<QString> {
        // The rule captures a raw reference, so it answers nothing once that reference is
        // detached.
        if (!reference->isAttached())
            return std::nullopt;
        // `read` does not subscribe; changes arrive through the notifier instead.
        const AsyncValue<AuthSessionPtr> session = reference->read(authProvider);
        const bool signedIn = session.value().has_value() && *session.value() != nullptr;
        return sessionRedirect(session.isLoading(), signedIn, router.matchedLocation());
    };
    auto router = std::make_shared<AppRouter>(std::move(routes), std::move(redirect),
                                              QString::fromLatin1(AppRouter::loginPath),
                                              pageUrl("app/NotFoundPage.qml"));
    router->refreshOn(*notifier);
    ref.onDispose([router] { router->dispose(); });
    return router;
}};

} // namespace vexo
