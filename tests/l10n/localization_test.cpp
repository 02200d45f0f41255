/*
 * Tests the localization layer: deprecated language codes map to preferred ones, and
 * LanguageLocale parses names and compares locales by canonical code. Only the English and Chinese
 * string tables are ever chosen; any other locale throws InvalidArgumentError.
 * AppLocalizationsTranslator serves those tables to QCoreApplication::translate,
 * AppLocalizations::of() and QML qsTranslate, but only for the AppLocalizations context.
 * Translators are installed into the running application and are stack or smart-pointer objects,
 * so each one is gone when its test function returns. ofGivesInstalledTableAndFailsWithoutOne
 * depends on that, because it expects no translator to be installed when it starts.
 */
#include "core/error/app_exception.h"
#include "l10n/app_localizations.h"
#include "l10n/app_localizations_translator.h"

#include <QCoreApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QtTest>

#include <memory>

using namespace vexo;

// Each private slot is one test function. A slot ending in _data builds a table of named rows, and
// QFETCH in the matching slot reads one row's columns by name.
class LocalizationTest : public QObject {
    Q_OBJECT

private slots:
    void canonicalLanguageCode_data()
    {
        // Rows cover two-letter and three-letter deprecated codes, codes that are already
        // preferred, a code missing from the table, a case variant and the empty string.
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("canonical");
        QTest::newRow("in") << "in" << "id";
        QTest::newRow("iw") << "iw" << "he";
        QTest::newRow("ji") << "ji" << "yi";
        QTest::newRow("jw") << "jw" << "jv";
        QTest::newRow("mo") << "mo" << "ro";
        QTest::newRow("aam") << "aam" << "aas";
        QTest::newRow("adp") << "adp" << "dz";
        QTest::newRow("drw") << "drw" << "prs";
        QTest::newRow("kzt") << "kzt" << "dtp";
        QTest::newRow("xia") << "xia" << "acn";
        QTest::newRow("yuu") << "yuu" << "yug";
        QTest::newRow("en") << "en" << "en";
        QTest::newRow("zh") << "zh" << "zh";
        QTest::newRow("preferred he") << "he" << "he";
        QTest::newRow("preferred id") << "id" << "id";
        QTest::newRow("other") << "fr" << "fr";
        // The lookup is case-sensitive: "IW" is not in the table, so it comes back unchanged
        // instead of becoming "he".
        QTest::newRow("upper case is not a deprecated code") << "IW" << "IW";
        // Empty input maps to empty output and does not throw.
        QTest::newRow("empty") << "" << "";
    }

    void canonicalLanguageCode()
    {
        QFETCH(QString, code);
        QFETCH(QString, canonical);
        // The free function and the LanguageLocale member must give the same answer for every row.
        QCOMPARE(vexo::canonicalLanguageCode(code), canonical);
        QCOMPARE(LanguageLocale(code, "XX").canonicalLanguageCode(), canonical);
        // Locales compare by canonical code, and keep the code as given.
        QVERIFY(LanguageLocale(code, "XX") == LanguageLocale(canonical, "XX"));
        // The country still takes part in equality, so "iw"/"XX" equals "he"/"XX" but not
        // "he"/"YY".
        QVERIFY(!(LanguageLocale(code, "XX") == LanguageLocale(canonical, "YY")));
        // Only canonicalLanguageCode() maps the code; the stored languageCode keeps "iw" as given.
        QCOMPARE(LanguageLocale(code).languageCode, code);
    }

    // The whole replacement table: 78 distinct codes, and a preferred code is never itself
    // deprecated, so one replacement is enough.
    void replacementTableIsComplete()
    {
        // Walks the whole table as (deprecated, preferred) pairs whose members offer size() and
        // toString().
        const auto &table = deprecatedLanguageCodes();
        // The count is compared as size_t because QCOMPARE needs both sides to be the same type.
        QCOMPARE(table.size(), size_t(78));
        // A duplicated deprecated code would still give a table size of 78 but fewer than 78 set
        // entries, so the later count check catches it.
        QSet<QString> deprecated;
        int twoLetter = 0;
        for (const auto &[code, preferred] : table) {
            deprecated.insert(code.toString());
            // The bool adds 0 or 1, which counts the two-letter codes.
            twoLetter += code.size() == 2;
            QVERIFY(code.size() == 2 || code.size() == 3);
            // Each deprecated code must map through canonicalLanguageCode to exactly the
            // replacement listed beside it.
            QCOMPARE(vexo::canonicalLanguageCode(code), preferred.toString());
        }
        QCOMPARE(deprecated.size(), 78);
        // Five codes have two letters, and the loop above has already checked that all the others
        // have three.
        QCOMPARE(twoLetter, 5);
        // This runs as a second pass after the set is complete, so a replacement that appears
        // anywhere as a deprecated code fails. The failure message names that replacement.
        for (const auto &entry : table)
            QVERIFY2(!deprecated.contains(entry.second.toString()), qPrintable(entry.second.toString()));
    }

    void localeNames_data()
    {
        // The columns are the input name, the expected language and country fields, and the
        // expected toString() form.
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("country");
        QTest::addColumn<QString>("text");
        QTest::newRow("language only") << "zh" << "zh" << "" << "zh";
        QTest::newRow("underscore") << "zh_CN" << "zh" << "CN" << "zh_CN";
        // A hyphen is accepted as the separator, but toString() always writes an underscore.
        QTest::newRow("hyphen") << "en-US" << "en" << "US" << "en_US";
        // The script subtag is dropped: "zh-Hant-TW" keeps only "zh" and "TW", so toString() gives
        // "zh_TW".
        QTest::newRow("with script") << "zh-Hant-TW" << "zh" << "TW" << "zh_TW";
        // A numeric region such as "419" is kept as the country code.
        QTest::newRow("numeric region") << "es_419" << "es" << "419" << "es_419";
        // An empty name gives empty fields and an empty text.
        QTest::newRow("empty") << "" << "" << "" << "";
    }

    void localeNames()
    {
        QFETCH(QString, name);
        QFETCH(QString, language);
        QFETCH(QString, country);
        QFETCH(QString, text);
        const auto locale = LanguageLocale::fromName(name);
        QCOMPARE(locale.languageCode, language);
        QCOMPARE(locale.countryCode, country);
        QCOMPARE(locale.toString(), text);
    }

    // Which table a locale gets: by canonical language code, country ignored.
    void lookup_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("country");
        // The table column holds the languageCode() of the string table expected for that locale.
        QTest::addColumn<QString>("table"); // empty: unsupported
        QTest::newRow("en") << "en" << "" << "en";
        // English with any country, or with none, selects the single "en" table.
        QTest::newRow("en_US") << "en" << "US" << "en";
        QTest::newRow("en_GB") << "en" << "GB" << "en";
        QTest::newRow("zh") << "zh" << "" << "zh";
        QTest::newRow("zh_CN") << "zh" << "CN" << "zh";
        QTest::newRow("zh_TW") << "zh" << "TW" << "zh";
        QTest::newRow("zh_HK") << "zh" << "HK" << "zh";
        // "iw" canonicalizes to "he", and there is no Hebrew table, so the deprecated and
        // preferred forms are both unsupported.
        QTest::newRow("iw") << "iw" << "" << "";
        QTest::newRow("he_IL") << "he" << "IL" << "";
        QTest::newRow("in") << "in" << "" << "";
        QTest::newRow("id_ID") << "id" << "ID" << "";
        QTest::newRow("fr_FR") << "fr" << "FR" << "";
        // A country alone never selects a table, because lookup goes by language only.
        QTest::newRow("country only") << "" << "CN" << "";
    }

    void lookup()
    {
        QFETCH(QString, language);
        QFETCH(QString, country);
        QFETCH(QString, table);
        const LanguageLocale locale(language, country);
        // The two static isSupported checks must agree with each other and with the row.
        QCOMPARE(AppLocalizations::isSupported(locale), !table.isEmpty());
        QCOMPARE(AppLocalizationsTranslator::isSupported(locale), !table.isEmpty());
        if (!table.isEmpty()) {
            // The table reports its own language code, for example "en" for an en_GB locale.
            QCOMPARE(lookupAppLocalizations(locale).languageCode(), table);
            QCOMPARE(AppLocalizationsTranslator(locale).localizations().languageCode(), table);
            return;
        }
        // The expected message embeds locale.toString(); for the fr_FR row the quoted part is
        // "fr_FR".
        const QString expected = "AppLocalizations.delegate failed to load unsupported locale \"" + locale.toString()
            + "\". This is likely an issue with the localizations generation tool. "
              "Please file an issue with a reproducible sample app and the string table generator "
              "configuration that was used.";
        // A try/catch is used instead of QVERIFY_THROWS_EXCEPTION so that the exception text can
        // be compared.
        try {
            lookupAppLocalizations(locale);
            // This is reached only if lookupAppLocalizations returned instead of throwing.
            QFAIL("no failure");
        } catch (const InvalidArgumentError &error) {
            QCOMPARE(QString::fromUtf8(error.what()), expected);
        }
        // Constructing the translator for an unsupported locale throws the same exception type, so
        // no half-made translator exists.
        QVERIFY_THROWS_EXCEPTION(InvalidArgumentError, AppLocalizationsTranslator{locale});
    }

    void texts_data()
    {
        // Each row pairs a key with its English and Chinese texts.
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("english");
        QTest::addColumn<QString>("chinese");
        QTest::newRow("welcomeBack") << "welcomeBack" << "Welcome back" << "欢迎回来";
        QTest::newRow("signInSubtitle") << "signInSubtitle" << "Sign in to manage your secure connection."
                                        << "登录后管理你的安全连接。";
        QTest::newRow("emailLabel") << "emailLabel" << "Email" << "邮箱";
        QTest::newRow("passwordLabel") << "passwordLabel" << "Password" << "密码";
        QTest::newRow("signIn") << "signIn" << "Sign in" << "登录";
        QTest::newRow("signingIn") << "signingIn" << "Signing in..." << "正在登录...";
        QTest::newRow("emailRequired") << "emailRequired" << "Enter your email address." << "请输入邮箱地址。";
        QTest::newRow("emailInvalid") << "emailInvalid" << "Enter a valid email address." << "请输入有效的邮箱地址。";
        QTest::newRow("passwordRequired") << "passwordRequired" << "Enter your password." << "请输入密码。";
        QTest::newRow("passwordTooShort") << "passwordTooShort" << "Password must contain at least 8 characters."
                                          << "密码至少需要 8 个字符。";
        QTest::newRow("signInFailed") << "signInFailed" << "Unable to sign in. Check your details and try again."
                                      << "登录失败，请检查账号和密码后重试。";
        QTest::newRow("connectionDashboard") << "connectionDashboard" << "Connection dashboard" << "连接面板";
    }

    void texts()
    {
        QFETCH(QString, key);
        QFETCH(QString, english);
        QFETCH(QString, chinese);
        // The key must be one of the declared keys, not just something text() happens to resolve.
        QVERIFY(AppLocalizations::keys().contains(key));
        QCOMPARE(lookupAppLocalizations(LanguageLocale("en")).text(key), english);
        QCOMPARE(lookupAppLocalizations(LanguageLocale("zh")).text(key), chinese);

        // Through Qt's translation chain, as screens ask.
        AppLocalizationsTranslator translator(LanguageLocale("zh", "CN"));
        // The translator is a local, so it leaves the application when this row ends and the next
        // row starts clean.
        QVERIFY(QCoreApplication::installTranslator(&translator));
        // translate() takes C strings, so the key is passed as UTF-8. The "CN" country does not
        // change the table, which is still "zh".
        QCOMPARE(QCoreApplication::translate(AppLocalizations::context, key.toUtf8().constData()), chinese);
    }

    void keysAreTheTwelveInOrder()
    {
        const QStringList expected{"welcomeBack", "signInSubtitle", "emailLabel", "passwordLabel",
                                   "signIn", "signingIn", "emailRequired", "emailInvalid",
                                   "passwordRequired", "passwordTooShort", "signInFailed", "connectionDashboard"};
        // The list is compared in order, so reordering the keys fails this test even if the set
        // stays the same.
        QCOMPARE(AppLocalizations::keys(), expected);
        // An unknown key gives an empty optional, not an empty string and not the key itself.
        QCOMPARE(lookupAppLocalizations(LanguageLocale("en")).text(u"unknownKey"), std::nullopt);
    }

    // The translator answers only its own context and keys; everything else falls through to
    // the translators after it.
    void translatorLeavesOtherTextsAlone()
    {
        AppLocalizationsTranslator translator(LanguageLocale("zh"));
        // A foreign context gets an empty QString, which tells Qt to ask the next translator.
        QCOMPARE(translator.translate("QPlatformTheme", "Cancel"), QString());
        // An unknown key in the right context also gives an empty QString.
        QCOMPARE(translator.translate(AppLocalizations::context, "unknownKey"), QString());
        QCOMPARE(translator.translate(AppLocalizations::context, "signIn"), QStringLiteral("登录"));
        // The translator must report itself as non-empty.
        QVERIFY(!translator.isEmpty());

        QVERIFY(QCoreApplication::installTranslator(&translator));
        // When no translator answers, QCoreApplication::translate returns the source text, which
        // shows this translator did not capture the key.
        QCOMPARE(QCoreApplication::translate("QPlatformTheme", "Cancel"), QStringLiteral("Cancel"));
        QCOMPARE(QCoreApplication::translate(AppLocalizations::context, "unknownKey"), QStringLiteral("unknownKey"));
    }

    void ofGivesInstalledTableAndFailsWithoutOne()
    {
        // No translator is installed at this point, so of() has no table to return and throws.
        QVERIFY_THROWS_EXCEPTION(InvalidStateError, AppLocalizations::of());
        {
            AppLocalizationsTranslator english(LanguageLocale("en", "US"));
            QVERIFY(QCoreApplication::installTranslator(&english));
            // of() returns the table of the installed translator, and signIn() reads the "signIn"
            // text from it.
            QCOMPARE(AppLocalizations::of().signIn(), QStringLiteral("Sign in"));
            AppLocalizationsTranslator chinese(LanguageLocale("zh"));
            // Qt asks the most recently installed translator first, so the Chinese table now takes
            // precedence over the English one.
            QVERIFY(QCoreApplication::installTranslator(&chinese));
            QCOMPARE(AppLocalizations::of().signIn(), QStringLiteral("登录"));
        }
        // Destroyed translators take themselves out of the application.
        QVERIFY_THROWS_EXCEPTION(InvalidStateError, AppLocalizations::of());
    }

    // A QML binding follows a change of language at once when the root swaps the translator and
    // asks the engine to retranslate.
    void qmlBindingsFollowLanguageChange()
    {
        // The engine and component live on the stack and are destroyed after the object and
        // translators declared later.
        QQmlEngine engine;
        QQmlComponent component(&engine);
        // The QML context string must equal AppLocalizations::context for qsTranslate to reach the
        // translator. The "fixed" property shows that plain strings are left alone.
        component.setData("import QtQml\nQtObject {\n"
                          "  property string title: qsTranslate(\"AppLocalizations\", \"connectionDashboard\")\n"
                          "  property string fixed: \"Settings\"\n}\n",
                          QUrl());
        // A unique_ptr is used so the current translator can be replaced and destroyed partway
        // through the test.
        auto current = std::make_unique<AppLocalizationsTranslator>(LanguageLocale("zh"));
        // The translator is installed before the object is created, so the first evaluation of the
        // binding already sees Chinese.
        QVERIFY(QCoreApplication::installTranslator(current.get()));
        // The caller owns the object returned by create(), so the unique_ptr deletes it.
        std::unique_ptr<QObject> object(component.create());
        // create() returns null on a QML error, and errorString() then explains why.
        QVERIFY2(object, qPrintable(component.errorString()));
        QCOMPARE(object->property("title").toString(), QStringLiteral("连接面板"));

        auto next = std::make_unique<AppLocalizationsTranslator>(LanguageLocale("en"));
        // The English translator is installed before the Chinese one is destroyed by the move, so
        // a translator is installed at every moment.
        QVERIFY(QCoreApplication::installTranslator(next.get()));
        current = std::move(next);
        // retranslate() re-evaluates bindings that call translation functions; without it the
        // title would keep its Chinese text.
        engine.retranslate();
        QCOMPARE(object->property("title").toString(), QStringLiteral("Connection dashboard"));
        QCOMPARE(object->property("fixed").toString(), QStringLiteral("Settings"));
    }
};

// QTEST_GUILESS_MAIN creates the QCoreApplication that installTranslator and translate need.
QTEST_GUILESS_MAIN(LocalizationTest)
#include "localization_test.moc"
