/*
 * Supplies the English string table: each getter returns a fixed English text, and the language
 * code is the one lookupAppLocalizations maps to this table.
 */
#pragma once

#include "l10n/app_localizations.h"

namespace vexo {

// An instance lives as a function static inside lookupAppLocalizations and is handed out by
// reference.
class AppLocalizationsEn final : public AppLocalizations {
public:
    // Must stay "en" to agree with supportedLanguageCodes and with the code lookupAppLocalizations
    // matches.
    QString languageCode() const override { return QStringLiteral("en"); }

    QString welcomeBack() const override { return QStringLiteral("Welcome back"); }
    QString signInSubtitle() const override { return QStringLiteral("Sign in to manage your secure connection."); }
    QString emailLabel() const override { return QStringLiteral("Email"); }
    QString passwordLabel() const override { return QStringLiteral("Password"); }
    QString signIn() const override { return QStringLiteral("Sign in"); }
    QString signingIn() const override { return QStringLiteral("Signing in..."); }
    QString emailRequired() const override { return QStringLiteral("Enter your email address."); }
    QString emailInvalid() const override { return QStringLiteral("Enter a valid email address."); }
    QString passwordRequired() const override { return QStringLiteral("Enter your password."); }
    // Each key has its own override in every table, so changing the wording here changes the
    // English text only.
    QString passwordTooShort() const override { return QStringLiteral("Password must contain at least 8 characters."); }
    QString signInFailed() const override
    {
        return QStringLiteral("Unable to sign in. Check your details and try again.");
    }
    QString connectionDashboard() const override { return QStringLiteral("Connection dashboard"); }
};

} // namespace vexo
