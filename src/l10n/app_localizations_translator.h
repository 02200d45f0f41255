#pragma once

#include "l10n/app_localizations.h"

#include <QTranslator>

namespace vexo {

// Hands one string table to Qt's translation chain. It answers only the context
// "AppLocalizations" and leaves every other text to the translators after it (Qt's own
// translations of its controls), so the order of installation does not matter.
//
// The application root installs one for the settings' locale, and on a change of language
// installs the new one, destroys the old one (which removes it from the application) and calls
// QQmlEngine::retranslate():
//
//     auto next = std::make_unique<AppLocalizationsTranslator>(locale);
//     QCoreApplication::installTranslator(next.get());
//     current = std::move(next);
//     engine.retranslate();
//
// The table is chosen once, when the translator is made; it never reloads.
class AppLocalizationsTranslator : public QTranslator {
    Q_OBJECT

public:
    // The reserved key under which the translator answers its table's language code.
    static constexpr const char *languageQuery = "@languageCode";

    // True exactly when the locale's canonical language code is "en" or "zh".
    static bool isSupported(const LanguageLocale &locale) { return AppLocalizations::isSupported(locale); }

    // Fails like lookupAppLocalizations() for an unsupported locale.
    explicit AppLocalizationsTranslator(const LanguageLocale &locale, QObject *parent = nullptr);

    const AppLocalizations &localizations() const { return m_localizations; }
    const LanguageLocale &locale() const { return m_locale; }

    QString translate(const char *context, const char *sourceText, const char *disambiguation = nullptr,
                      int n = -1) const override;
    bool isEmpty() const override { return false; }

private:
    LanguageLocale m_locale;
    const AppLocalizations &m_localizations;
};

} // namespace vexo
