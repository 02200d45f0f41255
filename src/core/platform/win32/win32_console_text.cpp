/*
 * Converts the bytes a console program wrote to a pipe into UTF-16 through the OEM code page.
 */
#include "core/platform/win32/win32_console_text.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <climits>

static_assert(sizeof(wchar_t) == sizeof(char16_t), "UTF-16 wide characters expected");

namespace vexo::win32 {

std::u16string decodeConsoleOutput(const std::string &bytes)
{
    // Empty input, or input too long for the int length the API takes, gives an empty result.
    if (bytes.empty() || bytes.size() > static_cast<std::size_t>(INT_MAX))
        return {};
    const int size = static_cast<int>(bytes.size());
    // This first call has no buffer and only returns how many UTF-16 units are needed; zero means
    // the conversion failed.
    const int length = MultiByteToWideChar(CP_OEMCP, 0, bytes.data(), size, nullptr, 0);
    if (length <= 0)
        return {};
    std::u16string text(static_cast<std::size_t>(length), u'\0');
    MultiByteToWideChar(CP_OEMCP, 0, bytes.data(), size, reinterpret_cast<wchar_t *>(text.data()), length);
    return text;
}

} // namespace vexo::win32
