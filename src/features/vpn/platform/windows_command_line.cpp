/*
 * Quotes arguments so that C run-time splitting gives each one back unchanged.
 * quoteWindowsArgument holds the rules, and the other two functions join its results with single
 * spaces, windowsCommandLine putting the program name first.
 */
#include "features/vpn/platform/windows_command_line.h"

namespace vexo {

std::wstring quoteWindowsArgument(const std::wstring &argument)
{
    // An empty argument must be quoted to exist at all. An argument without a space, tab or quote
    // is returned as is, backslashes included.
    if (!argument.empty() && argument.find_first_of(L" \t\"") == std::wstring::npos)
        return argument;

    std::wstring quoted;
    quoted.reserve(argument.size() + 2);
    quoted.push_back(L'"');
    std::size_t backslashes = 0;
    for (const wchar_t c : argument) {
        // Backslashes are only counted here, because how many must be written depends on what
        // follows them.
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"') {
            // 2n backslashes stand for n, and one more makes the quote literal.
            quoted.append(2 * backslashes + 1, L'\\');
        } else {
            quoted.append(backslashes, L'\\');
        }
        backslashes = 0;
        quoted.push_back(c);
    }
    // Trailing backslashes stand right before the closing quote.
    quoted.append(2 * backslashes, L'\\');
    quoted.push_back(L'"');
    return quoted;
}

std::wstring joinWindowsArguments(const std::vector<std::wstring> &arguments)
{
    std::wstring joined;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        if (i > 0)
            joined.push_back(L' ');
        joined += quoteWindowsArgument(arguments[i]);
    }
    return joined;
}

std::wstring windowsCommandLine(const std::wstring &program, const std::vector<std::wstring> &arguments)
{
    std::wstring line = program;
    // The program name is only wrapped in quotes, never escaped, so a quote inside it stays as it
    // is.
    if (program.empty() || program.find_first_of(L" \t") != std::wstring::npos)
        line = L"\"" + program + L"\"";
    for (const std::wstring &argument : arguments) {
        line.push_back(L' ');
        line += quoteWindowsArgument(argument);
    }
    return line;
}

} // namespace vexo
