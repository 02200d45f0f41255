/*
 * Normalises language codes and splits locale names. One constant table pairs deprecated language
 * subtags with their preferred ones. It is exposed twice, each built once on first use: as a hash
 * for lookups by canonicalLanguageCode(), and as a vector in table order for callers that walk it.
 * LanguageLocale's own canonicalLanguageCode() and its operator== both route through the free
 * function, so "iw" and "he" compare equal.
 */
#include "l10n/language_locale.h"

#include <QHash>
#include <QRegularExpression>

namespace vexo {

namespace {

// Deprecated language subtags that have a preferred value in the IANA Language Subtag Registry.
constexpr std::pair<const char16_t *, const char16_t *> deprecatedTable[] = {
    {u"in", u"id"},
    {u"iw", u"he"},
    {u"ji", u"yi"},
    {u"jw", u"jv"},
    {u"mo", u"ro"},
    {u"aam", u"aas"},
    {u"adp", u"dz"},
    {u"aue", u"ktz"},
    {u"ayx", u"nun"},
    {u"bgm", u"bcg"},
    {u"bjd", u"drl"},
    {u"ccq", u"rki"},
    {u"cjr", u"mom"},
    {u"cka", u"cmr"},
    {u"cmk", u"xch"},
    {u"coy", u"pij"},
    {u"cqu", u"quh"},
    {u"drh", u"khk"},
    {u"drw", u"prs"},
    {u"gav", u"dev"},
    {u"gfx", u"vaj"},
    {u"ggn", u"gvr"},
    {u"gti", u"nyc"},
    {u"guv", u"duz"},
    {u"hrr", u"jal"},
    {u"ibi", u"opa"},
    {u"ilw", u"gal"},
    {u"jeg", u"oyb"},
    {u"kgc", u"tdf"},
    {u"kgh", u"kml"},
    {u"koj", u"kwv"},
    {u"krm", u"bmf"},
    {u"ktr", u"dtp"},
    {u"kvs", u"gdj"},
    {u"kwq", u"yam"},
    {u"kxe", u"tvd"},
    {u"kzj", u"dtp"},
    {u"kzt", u"dtp"},
    {u"lii", u"raq"},
    {u"lmm", u"rmx"},
    {u"meg", u"cir"},
    {u"mst", u"mry"},
    {u"mwj", u"vaj"},
    {u"myt", u"mry"},
    {u"nad", u"xny"},
    {u"ncp", u"kdz"},
    {u"nnx", u"ngv"},
    {u"nts", u"pij"},
    {u"oun", u"vaj"},
    {u"pcr", u"adx"},
    {u"pmc", u"huw"},
    {u"pmu", u"phr"},
    {u"ppa", u"bfy"},
    {u"ppr", u"lcq"},
    {u"pry", u"prt"},
    {u"puz", u"pub"},
    {u"sca", u"hle"},
    {u"skk", u"oyb"},
    {u"tdu", u"dtp"},
    {u"thc", u"tpo"},
    {u"thx", u"oyb"},
    {u"tie", u"ras"},
    {u"tkk", u"twm"},
    {u"tlw", u"weo"},
    {u"tmp", u"tyj"},
    {u"tne", u"kak"},
    {u"tnf", u"prs"},
    {u"tsf", u"taj"},
    {u"uok", u"ema"},
    {u"xba", u"cax"},
    {u"xia", u"acn"},
    {u"xkh", u"waw"},
    {u"xsj", u"suj"},
    {u"ybd", u"rki"},
    {u"yma", u"lrr"},
    {u"ymt", u"mtm"},
    {u"yos", u"zom"},
    {u"yuu", u"yug"},
};

// A function-local static is initialised once, and thread-safely, on first call. Its QStringView
// keys and values point at the literals in deprecatedTable, which live for the whole program, so
// the views never dangle.
const QHash<QStringView, QStringView> &replacements()
{
    static const QHash<QStringView, QStringView> table = [] {
        QHash<QStringView, QStringView> map;
        // Several deprecated codes share one preferred code, for example kzj and kzt both map to
        // dtp; only the keys need to differ.
        for (const auto &[deprecated, preferred] : deprecatedTable)
            map.insert(QStringView(deprecated), QStringView(preferred));
        return map;
    }();
    return table;
}

} // namespace

// The lookup is exact and case-sensitive: "iw" becomes "he", while "IW" or an unknown "xx" come
// back unchanged. It is done once, so a preferred code is not looked up again.
QString canonicalLanguageCode(QStringView languageCode)
{
    const auto &table = replacements();
    if (const auto found = table.constFind(languageCode); found != table.constEnd())
        return found->toString();
    return languageCode.toString();
}

// Holds the same pairs as replacements(), in the table's order rather than hash order, built once
// on first call.
const std::vector<std::pair<QStringView, QStringView>> &deprecatedLanguageCodes()
{
    static const std::vector<std::pair<QStringView, QStringView>> list = [] {
        std::vector<std::pair<QStringView, QStringView>> entries;
        for (const auto &[deprecated, preferred] : deprecatedTable)
            entries.emplace_back(QStringView(deprecated), QStringView(preferred));
        return entries;
    }();
    return list;
}

// Example: "zh-Hans-CN" splits into [zh, Hans, CN]. "Hans" has four characters and is passed over,
// and "CN" has two, so the result is zh_CN. An empty name, or one made only of separators, gives a
// default locale with both codes empty.
LanguageLocale LanguageLocale::fromName(QStringView name)
{
    // Both '-' and '_' separate, and empty pieces from runs such as "en--US" or a leading '_' are
    // dropped.
    const auto parts = name.split(QRegularExpression(QStringLiteral("[-_]")), Qt::SkipEmptyParts);
    if (parts.isEmpty())
        return LanguageLocale();
    // The first part becomes the language as written, with no check of its length, letters or
    // case.
    LanguageLocale locale(parts.front().toString());
    // After the language: an optional four-letter script, then a region of two letters or
    // three digits.
    for (qsizetype i = 1; i < parts.size(); ++i) {
        const QStringView part = parts.at(i);
        // Only the first part after the language that has two characters, or three starting with a
        // digit, is used. "en-US-POSIX" gives en_US and "es-419" gives es_419, while a
        // three-letter part starting with a letter is skipped.
        if (part.size() == 2 || (part.size() == 3 && part.front().isDigit())) {
            // The country keeps the case it was written in, and operator== compares it exactly, so
            // "en-us" and "en-US" are different locales.
            locale.countryCode = part.toString();
            break;
        }
    }
    return locale;
}

QString LanguageLocale::canonicalLanguageCode() const
{
    return vexo::canonicalLanguageCode(languageCode);
}

QString LanguageLocale::toString() const
{
    // The result always uses an underscore and leaves the language as given, so "iw-IL" comes out
    // as "iw_IL", not "he_IL".
    if (countryCode.isEmpty())
        return languageCode;
    return languageCode + u'_' + countryCode;
}

} // namespace vexo
