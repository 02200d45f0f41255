#pragma once

// The root of the interface: binds the router, the theme, the language and the string tables
// together. It watches the router and the settings, shows the page of the router's location and
// hands the string table of the settings' language (Chinese until the settings have loaded) to
// Qt, followed by Qt's own translations of its controls.

#include "app/app_router.h"
#include "core/registry/provider_registry.h"
#include "l10n/language_locale.h"

#include <QObject>
#include <QPointer>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

#include <memory>
#include <optional>

class QQmlEngine;
class QQuickView;
class QTranslator;

namespace vexo {

class AppLocalizationsTranslator;

class VexoVpnApp : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The root is made by the entry point")
    Q_PROPERTY(QUrl page READ page NOTIFY pageChanged)
    Q_PROPERTY(QString title READ title CONSTANT)
    Q_PROPERTY(QString languageCode READ languageCode NOTIFY languageChanged)

public:
    static constexpr const char *appTitle = "VEXO VPN";
    static QUrl rootComponent();

    VexoVpnApp(Registry &registry, QQmlEngine &engine, QObject *parent = nullptr);
    ~VexoVpnApp() override;

    // Loads the root component into the window and shows it.
    void show(QQuickView &window);

    QUrl page() const;
    QString title() const { return QString::fromLatin1(appTitle); }
    // "en" or "zh": the language of the string table in force.
    QString languageCode() const;

    // The locale the root puts in force for a settings state (none while loading or failed).
    static LanguageLocale resolvedLocale(const std::optional<LanguageLocale> &fromSettings);

signals:
    void pageChanged();
    void languageChanged();

private:
    void rebuild();
    void applyLocale(const LanguageLocale &locale);

    QQmlEngine &m_engine;
    ScreenRef m_ref;
    AppRouterPtr m_router;
    std::unique_ptr<AppLocalizationsTranslator> m_appTranslator;
    std::unique_ptr<QTranslator> m_qtTranslator;
};

} // namespace vexo
