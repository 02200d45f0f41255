#pragma once

// Building a Windows command line from separate arguments, so that a program that splits its
// command line with the usual C run-time rules receives every argument unchanged.
//
// Plain standard C++ on purpose (no Qt), so it builds with any Windows tool chain as it is.

#include <string>
#include <vector>

namespace vexo {

// One argument as it must stand on the command line. An argument that is empty or contains a
// space, a tab or a double quote is enclosed in double quotes; inside it every double quote is
// preceded by a backslash, and backslashes in front of a double quote or of the closing quote are
// doubled. Any other argument stays as it is.
std::wstring quoteWindowsArgument(const std::wstring &argument);

// The arguments quoted one by one and joined by single spaces.
std::wstring joinWindowsArguments(const std::vector<std::wstring> &arguments);

// The whole command line: the program, then the arguments. The program name follows the rules
// for the first word of a command line, which know no backslash escapes: it is enclosed in
// double quotes when it is empty or contains a space or a tab.
std::wstring windowsCommandLine(const std::wstring &program, const std::vector<std::wstring> &arguments);

} // namespace vexo
