#pragma once

#include <QString>
#include <QStringView>

#include <utility>
#include <vector>

namespace vexo {

// A language locale: a language code and, where the toolkit supplies one, a country code.
// The codes are kept exactly as given; comparisons go through canonicalLanguageCode().
struct LanguageLocale {
    QString languageCode;
    QString countryCode;

    LanguageLocale() = default;
    explicit LanguageLocale(QString language, QString country = {})
        : languageCode(std::move(language)), countryCode(std::move(country))
    {
    }

    // Splits a name such as "zh", "zh_CN", "zh-Hans-CN" or "en-US"; a script part is dropped.
    static LanguageLocale fromName(QStringView name);

    // The language code with a deprecated code replaced by its preferred one.
    QString canonicalLanguageCode() const;

    // "zh" or "zh_CN".
    QString toString() const;

    // Locales of the same language and country are equal: "iw" equals "he".
    friend bool operator==(const LanguageLocale &a, const LanguageLocale &b)
    {
        return a.canonicalLanguageCode() == b.canonicalLanguageCode() && a.countryCode == b.countryCode;
    }
};

// A language code with a deprecated code replaced by its preferred one; any other code is its
// own canonical form. Every place that stores or compares language codes goes through this.
QString canonicalLanguageCode(QStringView languageCode);

// The deprecated language codes and their preferred replacements.
const std::vector<std::pair<QStringView, QStringView>> &deprecatedLanguageCodes();

} // namespace vexo
