#include "l10n/app_localizations_translator.h"

#include <cstring>

namespace vexo {

AppLocalizationsTranslator::AppLocalizationsTranslator(const LanguageLocale &locale, QObject *parent)
    : QTranslator(parent), m_locale(locale), m_localizations(lookupAppLocalizations(locale))
{
}

QString AppLocalizationsTranslator::translate(const char *context, const char *sourceText, const char *,
                                              int) const
{
    if (!context || !sourceText || std::strcmp(context, AppLocalizations::context) != 0)
        return {};
    if (std::strcmp(sourceText, languageQuery) == 0)
        return m_localizations.languageCode();
    // An empty answer lets Qt fall back to the key itself, as for any untranslated text.
    return m_localizations.text(QString::fromUtf8(sourceText)).value_or(QString());
}

} // namespace vexo
