#pragma once

// Text that console programs (sc.exe, schtasks.exe, powershell.exe) write to a pipe. Plain C++,
// Windows only.

#include <string>

namespace vexo::win32 {

// Console programs write to a pipe in the OEM code page, not the ANSI one: on a German system
// code page 850 against 1252, on a Russian one 866 against 1251.
std::u16string decodeConsoleOutput(const std::string &bytes);

} // namespace vexo::win32
