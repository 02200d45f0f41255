/*
 * Implements the string table lookup. A constant table pairs each key with its getter, so keys()
 * and text() work by name over whichever language table is used. of() asks the installed Qt
 * translators which language is in force. lookupAppLocalizations then hands back one of two static
 * tables for that code.
 */
#include "l10n/app_localizations.h"

#include "core/error/app_exception.h"
#include "l10n/app_localizations_en.h"
#include "l10n/app_localizations_translator.h"
#include "l10n/app_localizations_zh.h"

#include <QCoreApplication>

namespace vexo {

namespace {

using Getter = QString (AppLocalizations::*)() const;

struct KeyEntry {
    QStringView key;
    Getter getter;
};

// Adding a string needs a row here as well as the virtual getter, because keys() and text() see
// only the listed rows.
constexpr KeyEntry keyTable[] = {
    {u"welcomeBack", &AppLocalizations::welcomeBack},
    {u"signInSubtitle", &AppLocalizations::signInSubtitle},
    {u"emailLabel", &AppLocalizations::emailLabel},
    {u"passwordLabel", &AppLocalizations::passwordLabel},
    {u"signIn", &AppLocalizations::signIn},
    {u"signingIn", &AppLocalizations::signingIn},
    {u"emailRequired", &AppLocalizations::emailRequired},
    {u"emailInvalid", &AppLocalizations::emailInvalid},
    {u"passwordRequired", &AppLocalizations::passwordRequired},
    {u"passwordTooShort", &AppLocalizations::passwordTooShort},
    {u"signInFailed", &AppLocalizations::signInFailed},
    {u"connectionDashboard", &AppLocalizations::connectionDashboard},
};

} // namespace

const QStringList &AppLocalizations::supportedLanguageCodes()
{
    static const QStringList codes{QStringLiteral("en"), QStringLiteral("zh")};
    return codes;
}

bool AppLocalizations::isSupported(const LanguageLocale &locale)
{
    return supportedLanguageCodes().contains(locale.canonicalLanguageCode());
}

const AppLocalizations &AppLocalizations::of()
{
    // Ask the application's translators which table answers; the same chain serves QML.
    const QString language =
        QCoreApplication::translate(context, AppLocalizationsTranslator::languageQuery);
    // QCoreApplication::translate returns the source text when no translator answers, so getting
    // the query back means none is installed. A code that is answered but not supported fails the
    // same way.
    if (language == QLatin1String(AppLocalizationsTranslator::languageQuery)
        || !supportedLanguageCodes().contains(language))
        throw InvalidStateError(QStringLiteral("No AppLocalizations installed in this application"));
    return lookupAppLocalizations(LanguageLocale(language));
}

const QStringList &AppLocalizations::keys()
{
    // Built once, on the first call, from the table in table order.
    static const QStringList list = [] {
        QStringList result;
        for (const auto &entry : keyTable)
            result.append(entry.key.toString());
        return result;
    }();
    return list;
}

std::optional<QString> AppLocalizations::text(QStringView key) const
{
    // A linear search over the table. The getter is called through the member pointer, so the
    // answer comes from this object's language.
    for (const auto &entry : keyTable) {
        if (entry.key == key)
            return (this->*entry.getter)();
    }
    return std::nullopt;
}

const AppLocalizations &lookupAppLocalizations(const LanguageLocale &locale)
{
    // Both tables are function statics built on the first lookup and kept until program exit, so
    // the returned references stay valid.
    static const AppLocalizationsEn english;
    static const AppLocalizationsZh chinese;
    const QString code = locale.canonicalLanguageCode();
    if (code == u"en")
        return english;
    if (code == u"zh")
        return chinese;
    throw InvalidArgumentError(
        QStringLiteral("AppLocalizations.delegate failed to load unsupported locale \"%1\". "
                       "This is likely an issue with the localizations generation tool. "
                       "Please file an issue with a reproducible sample app and the "
                       "string table generator configuration that was used.")
            .arg(locale.toString()));
}

} // namespace vexo
