#pragma once

// The interface's string tables: English and Chinese. A screen asks for a text by its key.
//
// QML screens ask the application's translators, through which the root hands the table in
// force to Qt (see AppLocalizationsTranslator):
//
//     Label { text: qsTranslate("AppLocalizations", "welcomeBack") }
//
// The root swaps the translator when the language changes and calls QQmlEngine::retranslate(),
// which re-evaluates every such binding at once. C++ code uses AppLocalizations::of().

#include "l10n/language_locale.h"

#include <QString>
#include <QStringList>

#include <optional>

namespace vexo {

class AppLocalizations {
public:
    virtual ~AppLocalizations() = default;

    // The translation context under which the keys are looked up (qsTranslate, QCoreApplication::translate).
    static constexpr const char *context = "AppLocalizations";

    // The supported language codes, in order: "en", "zh".
    static const QStringList &supportedLanguageCodes();
    // True when the locale's canonical language code is supported; the country is ignored.
    static bool isSupported(const LanguageLocale &locale);

    // The table in force in the application: the one whose translator is installed. Fails with
    // InvalidStateError where none is installed, which is a programming error.
    static const AppLocalizations &of();

    // Every key, in table order.
    static const QStringList &keys();

    // The language code of this table.
    virtual QString languageCode() const = 0;

    virtual QString welcomeBack() const = 0;
    virtual QString signInSubtitle() const = 0;
    virtual QString emailLabel() const = 0;
    virtual QString passwordLabel() const = 0;
    virtual QString signIn() const = 0;
    virtual QString signingIn() const = 0;
    virtual QString emailRequired() const = 0;
    virtual QString emailInvalid() const = 0;
    virtual QString passwordRequired() const = 0;
    virtual QString passwordTooShort() const = 0;
    virtual QString signInFailed() const = 0;
    virtual QString connectionDashboard() const = 0;

    // The text of a key; none for an unknown key.
    std::optional<QString> text(QStringView key) const;
};

// The table for a locale by its canonical language code: "en" English, "zh" Chinese. Any other
// code fails with InvalidArgumentError.
const AppLocalizations &lookupAppLocalizations(const LanguageLocale &locale);

} // namespace vexo
