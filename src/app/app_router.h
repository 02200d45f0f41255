#pragma once

// The router: three routes, a redirect rule that keeps a user without a session on "/login", and
// a refresh trigger that applies the rule again whenever the session changes. Screens navigate
// only by going to a location, which replaces whatever was shown.

#include "core/registry/provider_registry.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

namespace vexo {

struct AppRoute {
    QString path;
    QUrl page;
};

// A list of listeners that are all called when told that something changed. The router's
// refresh trigger listens to the session through it.
class RouterRefreshNotifier {
public:
    // Subscribes to the session through `ref`, without firing for the current value.
    explicit RouterRefreshNotifier(Ref &ref);
    RouterRefreshNotifier(const RouterRefreshNotifier &) = delete;
    RouterRefreshNotifier &operator=(const RouterRefreshNotifier &) = delete;

    void addListener(std::function<void()> listener);
    void notifyListeners();
    // Closes the session subscription, then drops the listeners.
    void dispose();

private:
    Subscription _subscription;
    std::vector<std::function<void()>> m_listeners;
    bool m_disposed = false;
};

class AppRouter : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString location READ location NOTIFY locationChanged)
    Q_PROPERTY(QUrl page READ page NOTIFY locationChanged)

public:
    // Given the router, a new location to go to instead, or none.
    using Redirect = std::function<std::optional<QString>(const AppRouter &)>;

    static constexpr const char *loginPath = "/login";
    static constexpr const char *homePath = "/";
    static constexpr const char *settingsPath = "/settings";

    AppRouter(QList<AppRoute> routes, Redirect redirect, QString initialLocation, QUrl notFoundPage);

    // Applies the redirect rule again to the current location on each notification.
    void refreshOn(RouterRefreshNotifier &notifier);

    // Replaces whatever is shown with the route of `location` (after the redirect rule).
    Q_INVOKABLE void go(const QString &location);

    QString location() const { return m_location; }
    // The path of the route the location matches, without query; empty when none matches.
    QString matchedLocation() const;
    // The page of the matched route, or the page-not-found page.
    QUrl page() const;

    void dispose();
    bool isDisposed() const { return m_disposed; }

signals:
    void locationChanged();

private:
    const AppRoute *matchedRoute() const;
    void setLocation(QString location);

    QList<AppRoute> m_routes;
    Redirect m_redirect;
    QUrl m_notFoundPage;
    QString m_location;
    bool m_disposed = false;
};

using AppRouterPtr = std::shared_ptr<AppRouter>;

// The redirect rule of the application, on the session state.
std::optional<QString> sessionRedirect(bool sessionLoading, bool signedIn, const QString &matchedLocation);

extern const Provider<AppRouterPtr> appRouterProvider;

} // namespace vexo
