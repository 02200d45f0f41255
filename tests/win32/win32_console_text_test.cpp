// Decoding what console programs write to a pipe (run under Wine): a console program's message
// beyond ASCII arrives in the OEM code page and reads back unchanged; read as ANSI, as a program
// would by default, it does not. Plain C++ with its own checks; the exit code is the number of
// failed checks.

#include "core/platform/win32/win32_console_text.h"

#include <windows.h>

#include <cstdio>
#include <string>

namespace {

int failures = 0;

void check(bool condition, const char *what, int line)
{
    if (condition)
        return;
    ++failures;
    std::printf("FAIL (line %d): %s\n", line, what);
}

#define CHECK(condition) check((condition), #condition, __LINE__)

std::wstring folderOfThisProgram()
{
    wchar_t buffer[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, buffer, MAX_PATH);
    const std::wstring path(buffer, length);
    return path.substr(0, path.find_last_of(L"\\/"));
}

// Runs a command line with standard output on a pipe; gives the bytes written there.
bool runCapturing(std::wstring commandLine, std::string &output)
{
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0))
        return false;
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = writeEnd;
    startup.hStdError = writeEnd;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    PROCESS_INFORMATION process{};
    const bool started = CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                                        nullptr, &startup, &process);
    CloseHandle(writeEnd);
    if (!started) {
        std::printf("CreateProcessW failed: %lu\n", GetLastError());
        CloseHandle(readEnd);
        return false;
    }
    char buffer[4096];
    DWORD got = 0;
    output.clear();
    while (ReadFile(readEnd, buffer, sizeof buffer, &got, nullptr) && got > 0)
        output.append(buffer, got);
    WaitForSingleObject(process.hProcess, 30000);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    CloseHandle(readEnd);
    return true;
}

std::u16string utf16(const std::wstring &text)
{
    return std::u16string(text.begin(), text.end());
}

std::u16string decodeAnsi(const std::string &bytes)
{
    std::wstring text(bytes.size(), L'\0');
    const int length = MultiByteToWideChar(CP_ACP, 0, bytes.data(), int(bytes.size()), text.data(), int(text.size()));
    text.resize(size_t(length > 0 ? length : 0));
    return utf16(text);
}

} // namespace

int main()
{
    std::printf("ANSI code page %u, OEM code page %u\n", GetACP(), GetOEMCP());
    // "The service is not running: access to the tunnel denied." in German.
    const std::wstring message = L"Der Dienst läuft nicht: Zugriff auf den Tunnel für Größe verweigert.";

    std::string bytes;
    CHECK(runCapturing(L"\"" + folderOfThisProgram() + L"\\print_console_text.exe\" \"" + message + L"\"", bytes));
    CHECK(vexo::win32::decodeConsoleOutput(bytes) == utf16(message));
    // What reading the pipe as ANSI would show: this is why the OEM code page is needed.
    CHECK(GetACP() == GetOEMCP() || decodeAnsi(bytes) != utf16(message));

    // Wine's own cmd.exe, a console program too, writing to a pipe.
    std::string echoed;
    CHECK(runCapturing(L"cmd.exe /c echo Größe", echoed));
    CHECK(vexo::win32::decodeConsoleOutput(echoed) == u"Größe\r\n");

    CHECK(vexo::win32::decodeConsoleOutput(std::string()).empty());

    std::printf("%s decodeConsoleOutput\n%d failed\n", failures == 0 ? "PASS" : "FAIL", failures);
    return failures == 0 ? 0 : 1;
}
