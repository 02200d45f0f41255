/*
 * Sits between the registry and the QML window. On construction it prepares the engine, attaches
 * the registry for screens, and runs `rebuild`, which watches the router and the settings and runs
 * again when either changes. Router changes are forwarded as `pageChanged`, and the locale from
 * the settings is applied to Qt's translators, the default QLocale and the engine.
 */
#include "app/vexo_vpn_app.h"

#include "app/qml_types.h"
#include "app/screen_object.h"
#include "features/settings/providers/settings_provider.h"
#include "l10n/app_localizations.h"
#include "l10n/app_localizations_translator.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QQmlEngine>
#include <QQuickView>
#include <QTranslator>

namespace vexo {

QUrl VexoVpnApp::rootComponent()
{
    return QUrl(QStringLiteral("qrc:/VexoVpn/app/AppRoot.qml"));
}

VexoVpnApp::VexoVpnApp(Registry &registry, QQmlEngine &engine, QObject *parent)
    : QObject(parent), m_engine(engine), m_ref(registry, [this] { rebuild(); })
{
    prepareQmlEngine(engine);
    ScreenObject::attachRegistry(engine, registry);
    // The first rebuild happens before `show`, so `page` already has a value when the root loads.
    rebuild();
}

VexoVpnApp::~VexoVpnApp()
{
    // The router is shared and can outlive this object, so its signals to this object are cut
    // here.
    if (m_router)
        disconnect(m_router.get(), nullptr, this, nullptr);
}

void VexoVpnApp::show(QQuickView &window)
{
    window.setTitle(title());
    // Set before `setSource`, so the root has `app` when it is created.
    window.setInitialProperties({{QStringLiteral("app"), QVariant::fromValue(this)}});
    window.setSource(rootComponent());
    window.show();
}

QUrl VexoVpnApp::page() const
{
    return m_router ? m_router->page() : QUrl();
}

QString VexoVpnApp::languageCode() const
{
    return m_appTranslator ? m_appTranslator->localizations().languageCode() : QString();
}

LanguageLocale VexoVpnApp::resolvedLocale(const std::optional<LanguageLocale> &fromSettings)
{
    // A language without a table of its own falls back to the first supported one, English.
    if (!fromSettings)
        return LanguageLocale(QStringLiteral("zh"));
    if (!AppLocalizations::isSupported(*fromSettings))
        return LanguageLocale(AppLocalizations::supportedLanguageCodes().constFirst());
    return *fromSettings;
}

void VexoVpnApp::rebuild()
{
    if (!m_ref.isAttached())
        return;
    AppRouterPtr router = m_ref.watch(appRouterProvider);
    // A new router instance, for one after the provider was rebuilt, is reconnected, and the page
    // is announced because it may differ.
    if (router != m_router) {
        if (m_router)
            disconnect(m_router.get(), nullptr, this, nullptr);
        m_router = std::move(router);
        connect(m_router.get(), &AppRouter::locationChanged, this, &VexoVpnApp::pageChanged);
        emit pageChanged();
    }

    const AsyncValue<SettingsStatePtr> settings = m_ref.watch(settingsProvider);
    std::optional<LanguageLocale> locale;
    // Both an absent value and a null state leave the locale to `resolvedLocale`'s default.
    if (const auto data = settings.dataValue(); data && *data)
        locale = (*data)->locale;
    applyLocale(resolvedLocale(locale));
}

void VexoVpnApp::applyLocale(const LanguageLocale &locale)
{
    // Rebuilds that do not change the language keep the installed translators and cause no
    // retranslation.
    if (m_appTranslator && m_appTranslator->locale() == locale)
        return;

    auto appTranslator = std::make_unique<AppLocalizationsTranslator>(locale);
    // The new translator is installed before the old one is released; destroying a QTranslator
    // removes it from the application.
    QCoreApplication::installTranslator(appTranslator.get());
    m_appTranslator = std::move(appTranslator);

    // Qt's own texts of its controls, in the same language; missing catalogues are no failure.
    const QLocale qtLocale(locale.canonicalLanguageCode());
    auto qtTranslator = std::make_unique<QTranslator>();
    // Looks for a "qt_" catalogue of the locale in Qt's translations directory.
    if (qtTranslator->load(qtLocale, QStringLiteral("qt"), QStringLiteral("_"),
                           QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        QCoreApplication::installTranslator(qtTranslator.get());
        m_qtTranslator = std::move(qtTranslator);
    } else {
        // Without a catalogue, the previous language's Qt texts are dropped rather than left in
        // place.
        m_qtTranslator.reset();
    }

    QLocale::setDefault(qtLocale);
    m_engine.setUiLanguage(locale.canonicalLanguageCode());
    // Re-evaluates the QML bindings that use translated texts.
    m_engine.retranslate();
    emit languageChanged();
}

} // namespace vexo
