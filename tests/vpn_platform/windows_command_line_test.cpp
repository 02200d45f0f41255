/*
 * Tests the Windows command-line quoting helpers by building lines with quoteWindowsArgument,
 * joinWindowsArguments and windowsCommandLine, then splitting them back with a local copy of the C
 * run-time's argv rules. Table rows fix the exact quoted text, and each row also checks that
 * splitting returns the original words. A seeded random test then round-trips many mixes of
 * spaces, tabs, quotes, backslashes and single quotes.
 */
#include "features/vpn/platform/windows_command_line.h"

#include <QtTest>

#include <random>
#include <string>
#include <vector>

using namespace vexo;

namespace {

// Splits a command line the way the Microsoft C run-time does for a program's argv: the first
// word without escapes, then arguments where 2n backslashes before a quote give n and toggle
// quoting, 2n+1 give n and a literal quote, and other backslashes stand for themselves.
std::vector<std::wstring> splitLikeTheCRuntime(const std::wstring &line)
{
    std::vector<std::wstring> words;
    std::size_t i = 0;
    std::wstring program;
    // The program name gets no escape handling: a leading quote runs to the next quote, so
    // backslashes inside it stay literal, as in "C:\Program Files\x.exe".
    if (i < line.size() && line[i] == L'"') {
        ++i;
        while (i < line.size() && line[i] != L'"')
            program.push_back(line[i++]);
        // Skips the closing quote when there is one; an unterminated quote takes the rest of the
        // line as the program name.
        if (i < line.size())
            ++i;
    } else {
        while (i < line.size() && line[i] != L' ' && line[i] != L'\t')
            program.push_back(line[i++]);
    }
    words.push_back(program);

    // Whitespace between arguments is skipped first, so trailing blanks add no word, while ""
    // still yields an empty word because its quotes are consumed inside the inner loop.
    while (true) {
        while (i < line.size() && (line[i] == L' ' || line[i] == L'\t'))
            ++i;
        if (i >= line.size())
            break;
        std::wstring word;
        bool quoted = false;
        while (i < line.size()) {
            const wchar_t c = line[i];
            if (c == L'\\') {
                std::size_t count = 0;
                while (i < line.size() && line[i] == L'\\') {
                    ++count;
                    ++i;
                }
                // Three backslashes then a quote give one backslash and a literal quote, consuming
                // the quote; two give one backslash and leave the quote for the toggle below.
                if (i < line.size() && line[i] == L'"') {
                    word.append(count / 2, L'\\');
                    if (count % 2 == 1) {
                        word.push_back(L'"');
                        ++i;
                    }
                } else {
                    word.append(count, L'\\');
                }
                // Returning to the loop top lets an unconsumed quote reach the quoting branch.
                continue;
            }
            if (c == L'"') {
                // Inside a quoted part, a doubled quote gives one literal quote and quoting stays
                // on.
                if (quoted && i + 1 < line.size() && line[i + 1] == L'"') {
                    word.push_back(L'"');
                    i += 2;
                    continue;
                }
                quoted = !quoted;
                ++i;
                continue;
            }
            // Blanks end a word only outside quotes.
            if (!quoted && (c == L' ' || c == L'\t'))
                break;
            word.push_back(c);
            ++i;
        }
        words.push_back(word);
    }
    return words;
}

// Converts to QStringList so QCOMPARE can print both sides when they differ.
QStringList toQt(const std::vector<std::wstring> &words)
{
    QStringList list;
    for (const auto &word : words)
        list << QString::fromStdWString(word);
    return list;
}

std::vector<std::wstring> toWide(const QStringList &list)
{
    std::vector<std::wstring> words;
    for (const auto &item : list)
        words.push_back(item.toStdWString());
    return words;
}

} // namespace

class WindowsCommandLineTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void quotesAnArgument_data()
    {
        QTest::addColumn<QString>("argument");
        QTest::addColumn<QString>("expected");
        QTest::newRow("plain") << "query" << "query";
        // An empty argument must become "", or it would vanish when the line is split.
        QTest::newRow("empty") << "" << "\"\"";
        QTest::newRow("space") << "VEXO VPN Install Tunnel" << "\"VEXO VPN Install Tunnel\"";
        QTest::newRow("tab") << "a\tb" << "\"a\tb\"";
        QTest::newRow("quote") << "say \"hi\"" << "\"say \\\"hi\\\"\"";
        QTest::newRow("lone quote") << "\"" << "\"\\\"\"";
        // Inner backslashes stay single, but the trailing one is doubled because the closing quote
        // follows it, so the parser still yields one backslash.
        QTest::newRow("backslashes alone stay") << "C:\\Program Files\\x\\" << "\"C:\\Program Files\\x\\\\\"";
        // With no blank or quote the argument is left unquoted, and a trailing backslash is kept
        // since no quote follows it.
        QTest::newRow("no quoting keeps backslashes") << "C:\\dir\\" << "C:\\dir\\";
        // The quote becomes three backslashes and a quote, which the parser reads as one backslash
        // plus a literal quote.
        QTest::newRow("backslash before quote") << "a\\\"b" << "\"a\\\\\\\"b\"";
        QTest::newRow("two backslashes before quote") << "a\\\\\"b" << "\"a\\\\\\\\\\\"b\"";
        QTest::newRow("trailing backslashes") << "a b\\\\" << "\"a b\\\\\\\\\"";
        QTest::newRow("backslash in the middle") << "a\\b c" << "\"a\\b c\"";
        // Single quotes mean nothing to this parser, so they need no quoting.
        QTest::newRow("single quotes untouched") << "'x'" << "'x'";
        QTest::newRow("not Latin") << QString::fromUtf8("隧道 名") << QString::fromUtf8("\"隧道 名\"");
        QTest::newRow("PowerShell command")
            << "(Get-ScheduledTask -TaskName 'VEXO VPN Install Tunnel').State"
            << "\"(Get-ScheduledTask -TaskName 'VEXO VPN Install Tunnel').State\"";
    }

    void quotesAnArgument()
    {
        QFETCH(QString, argument);
        QFETCH(QString, expected);
        QCOMPARE(QString::fromStdWString(quoteWindowsArgument(argument.toStdWString())), expected);
        // A dummy program name is put in front because the splitter always treats the first word
        // as the program.
        QCOMPARE(toQt(splitLikeTheCRuntime(L"p.exe " + quoteWindowsArgument(argument.toStdWString()))),
                 QStringList({"p.exe", argument}));
    }

    void buildsTheWholeCommandLine_data()
    {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("joined");
        QTest::addColumn<QString>("expected");
        // With no arguments the line is the bare program name, without a trailing space.
        QTest::newRow("no arguments") << "sc.exe" << QStringList() << "" << "sc.exe";
        QTest::newRow("task run") << "schtasks.exe" << QStringList({"/Run", "/TN", "VEXO VPN Install Tunnel"})
                                  << "/Run /TN \"VEXO VPN Install Tunnel\""
                                  << "schtasks.exe /Run /TN \"VEXO VPN Install Tunnel\"";
        // A program path with spaces is quoted, and the splitter reads it back without escape
        // handling.
        QTest::newRow("program with spaces") << "C:\\Program Files\\VEXO VPN\\vexo-windows-helper.exe"
                                             << QStringList({"uninstall", "vexo_vpn"}) << "uninstall vexo_vpn"
                                             << "\"C:\\Program Files\\VEXO VPN\\vexo-windows-helper.exe\" uninstall vexo_vpn";
        QTest::newRow("empty arguments") << "p.exe" << QStringList({"", "a", ""}) << "\"\" a \"\""
                                         << "p.exe \"\" a \"\"";
    }

    void buildsTheWholeCommandLine()
    {
        QFETCH(QString, program);
        QFETCH(QStringList, arguments);
        QFETCH(QString, joined);
        QFETCH(QString, expected);
        QCOMPARE(QString::fromStdWString(joinWindowsArguments(toWide(arguments))), joined);
        const std::wstring line = windowsCommandLine(program.toStdWString(), toWide(arguments));
        QCOMPARE(QString::fromStdWString(line), expected);
        // The split must give the program followed by every argument in order.
        QCOMPARE(toQt(splitLikeTheCRuntime(line)), QStringList(program) + arguments);
    }

    // Arguments made of the characters that matter, in many combinations, all come back unchanged.
    void everyArgumentComesBackUnchanged()
    {
        // The alphabet holds a plain letter, a space, a tab, a double quote, a backslash and a
        // single quote.
        const std::wstring alphabet = L"a \t\"\\'";
        // A fixed seed makes any failing round repeat on every run.
        std::mt19937 random(20240611);
        std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
        std::uniform_int_distribution<int> length(0, 8);
        std::uniform_int_distribution<int> count(0, 4);
        for (int round = 0; round < 5000; ++round) {
            // Zero to four arguments of zero to eight characters each, so empty arguments and
            // lines with no arguments also occur.
            std::vector<std::wstring> arguments(static_cast<std::size_t>(count(random)));
            for (auto &argument : arguments) {
                const int n = length(random);
                for (int k = 0; k < n; ++k)
                    argument.push_back(alphabet[pick(random)]);
            }
            const std::wstring line = windowsCommandLine(L"p.exe", arguments);
            auto expected = arguments;
            expected.insert(expected.begin(), L"p.exe");
            // The message shows the built line that split differently.
            if (splitLikeTheCRuntime(line) != expected)
                QFAIL(qPrintable(QStringLiteral("Split differently: ") + QString::fromStdWString(line)));
        }
    }
};

// Runs the tests without creating a GUI application.
QTEST_GUILESS_MAIN(WindowsCommandLineTest)
#include "windows_command_line_test.moc"
