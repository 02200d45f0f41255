// The command-line quoting, checked by the real thing: a child process started with the quoted
// command line must receive exactly the arguments that were quoted.

#include "features/vpn/platform/windows_command_line.h"

#include <windows.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// A copy of print_arguments.exe is placed under a name and folder containing spaces. Each case
// builds a command line with `windowsCommandLine`, runs the copy, and compares the arguments it
// wrote back with the ones sent. The output file goes first in the list because the child takes
// its first argument as the file to write. Every later argument is saved with a NUL after it. All
// cases reuse the same output file, which the child rewrites each time.
int failures = 0;

std::wstring folderOf(const std::wstring &path)
{
    // With no separator, find_last_of gives npos and substr(0, npos) returns the whole path.
    return path.substr(0, path.find_last_of(L"\\/"));
}

std::wstring ownPath()
{
    wchar_t buffer[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, buffer, MAX_PATH);
    return std::wstring(buffer, length);
}

// Runs the child with the command line built from `arguments`; returns what the child received.
bool runChild(const std::wstring &child, const std::wstring &outputFile, const std::vector<std::wstring> &arguments,
              std::vector<std::wstring> &received)
{
    std::vector<std::wstring> all{outputFile};
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::wstring commandLine = vexo::windowsCommandLine(child, all);

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    // The path is given both as the program to start and inside the command line; the child's own
    // splitting of that line decides what it receives.
    if (!CreateProcessW(child.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &process)) {
        std::printf("CreateProcessW failed: %lu\n", GetLastError());
        return false;
    }
    // If the child is still running after 30 seconds, the exit code reads as STILL_ACTIVE, which
    // is nonzero and so counts as a failure.
    WaitForSingleObject(process.hProcess, 30000);
    // The starting value of 1 makes a failed GetExitCodeProcess count as a failure.
    DWORD exitCode = 1;
    GetExitCodeProcess(process.hProcess, &exitCode);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    if (exitCode != 0) {
        std::printf("child exited with %lu\n", exitCode);
        return false;
    }

    std::ifstream in(outputFile.c_str(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::wstring text(reinterpret_cast<const wchar_t *>(bytes.data()), bytes.size() / sizeof(wchar_t));
    received.clear();
    std::wstring::size_type start = 0;
    // Splits at each NUL. For example, "a\0\0b\0" gives "a", "", and "b"; any text after the last
    // NUL is dropped.
    for (std::wstring::size_type end; (end = text.find(L'\0', start)) != std::wstring::npos; start = end + 1)
        received.push_back(text.substr(start, end - start));
    return true;
}

void check(const std::wstring &child, const std::wstring &outputFile, const char *name,
           const std::vector<std::wstring> &arguments)
{
    std::vector<std::wstring> received;
    // Vector equality compares the count and each argument in order.
    if (!runChild(child, outputFile, arguments, received) || received != arguments) {
        ++failures;
        std::printf("FAIL %s: sent %zu arguments, received %zu\n", name, arguments.size(), received.size());
        for (const auto &argument : received)
            std::printf("   received [%ls]\n", argument.c_str());
        return;
    }
    std::printf("PASS %s\n", name);
}

} // namespace

int main()
{
    const std::wstring folder = folderOf(ownPath());
    // The child sits in a folder with a space, so its own name must be quoted too.
    const std::wstring spacedFolder = folder + L"\\child with space";
    CreateDirectoryW(spacedFolder.c_str(), nullptr);
    const std::wstring child = spacedFolder + L"\\print arguments.exe";
    // FALSE allows an earlier copy to be overwritten.
    if (!CopyFileW((folder + L"\\print_arguments.exe").c_str(), child.c_str(), FALSE)) {
        std::printf("could not copy the child program: %lu\n", GetLastError());
        return 1;
    }
    const std::wstring outputFile = folder + L"\\received.bin";

    check(child, outputFile, "plain words", {L"install", L"vexo_vpn"});
    check(child, outputFile, "path with spaces", {L"/installtunnelservice", L"C:\\ProgramData\\VEXO VPN\\vexo_vpn.conf"});
    check(child, outputFile, "empty argument", {L"", L"after"});
    check(child, outputFile, "double quotes", {L"say \"hi\"", L"\"", L"a\"b"});
    // "a\\\\\"b" holds two backslashes and then a quote; the backslashes before a quote must be
    // doubled, and the quote escaped, to arrive intact.
    check(child, outputFile, "backslashes", {L"C:\\dir\\", L"C:\\dir with space\\", L"a\\\\\"b", L"\\\\server\\share"});
    check(child, outputFile, "tabs and unicode", {L"tab\there", L"中文 路径", L"ünïcödé"});
    check(child, outputFile, "powershell text", {L"-Command", L"(Get-ScheduledTask -TaskName 'VEXO VPN Install Tunnel').State"});

    std::printf("%d failed\n", failures);
    return failures == 0 ? 0 : 1;
}
