// The sign-in start registration on the real Win32 registry (run under Wine). Plain C++ with its
// own checks; the exit code is the number of failed checks. Values are read back with the
// registry functions directly, not through the code under test.

#include "core/desktop/sign_in_start_registrar.h"
#include "core/platform/win32/win32_current_user_registry.h"

#include <windows.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

using namespace vexo;

namespace {

// Each test runs the sign-in start registration against the real current-user registry and reads
// the results back with the Win32 functions directly. `run` resets the profile through
// `prepareProfile` before every test, so the tests do not depend on one another's order. `stored`
// reads values with the terminator fix-up of RegGetValueW; `raw` reads the exact stored bytes.
// `failureOf` turns a RegistryError into its HRESULT so expected failures can be compared as
// numbers. `failures` counts every failed CHECK across all tests.
int failures = 0;
const char *currentTest = "";

void check(bool condition, const char *what, int line)
{
    if (condition)
        return;
    ++failures;
    std::printf("FAIL %s (line %d): %s\n", currentTest, line, what);
}

#define CHECK(condition) check((condition), #condition, __LINE__)

// The char16_t constant is copied unit by unit into a wstring, which keeps the text because
// wchar_t is 16 bits on Windows.
const std::wstring runKey(SignInStartRegistrar::runKey, SignInStartRegistrar::runKey + std::char_traits<char16_t>::length(SignInStartRegistrar::runKey));
const std::wstring approvedKey(SignInStartRegistrar::approvedKey,
                               SignInStartRegistrar::approvedKey + std::char_traits<char16_t>::length(SignInStartRegistrar::approvedKey));
const wchar_t *const valueName = L"VEXO VPN";

struct Stored {
    DWORD type = 0;
    std::vector<BYTE> data;
};

// Two calls: the first, with no buffer, only reports the size; the second fills the buffer. A
// missing key or value gives nullopt.
std::optional<Stored> stored(const std::wstring &key, const wchar_t *name = valueName)
{
    Stored value;
    DWORD size = 0;
    if (RegGetValueW(HKEY_CURRENT_USER, key.c_str(), name, RRF_RT_ANY, &value.type, nullptr, &size) != ERROR_SUCCESS)
        return std::nullopt;
    value.data.resize(size);
    if (RegGetValueW(HKEY_CURRENT_USER, key.c_str(), name, RRF_RT_ANY, &value.type, value.data.data(), &size)
        != ERROR_SUCCESS)
        return std::nullopt;
    // The second call writes the true length to `size`, which may be smaller than the first
    // estimate, so the vector is trimmed to it.
    value.data.resize(size);
    return value;
}

// The bytes as stored, without RegGetValueW's fix-up of string terminators.
std::optional<Stored> raw(const std::wstring &key, const wchar_t *name = valueName)
{
    HKEY handle = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, KEY_READ, &handle) != ERROR_SUCCESS)
        return std::nullopt;
    Stored value;
    DWORD size = 0;
    // The handle is closed before the status is checked, so it is released whether the value
    // exists or not.
    LSTATUS status = RegQueryValueExW(handle, name, nullptr, &value.type, nullptr, &size);
    if (status == ERROR_SUCCESS) {
        value.data.resize(size);
        status = RegQueryValueExW(handle, name, nullptr, &value.type, value.data.data(), &size);
        value.data.resize(size);
    }
    RegCloseKey(handle);
    if (status != ERROR_SUCCESS)
        return std::nullopt;
    return value;
}

std::wstring storedText(const Stored &value)
{
    // The bytes are reread as UTF-16 units; an odd trailing byte is dropped by the division.
    std::wstring text(reinterpret_cast<const wchar_t *>(value.data.data()), value.data.size() / sizeof(wchar_t));
    // Every trailing NUL is stripped, so the text compares equal however many terminators were
    // stored.
    while (!text.empty() && text.back() == L'\0')
        text.pop_back();
    return text;
}

// Names of the values under a key whose name matches, ignoring case.
int valuesNamed(const std::wstring &key, const wchar_t *name)
{
    HKEY handle = nullptr;
    // -1 marks a key that cannot be opened, as distinct from a key with no matching value.
    if (RegOpenKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, KEY_READ, &handle) != ERROR_SUCCESS)
        return -1;
    int count = 0;
    for (DWORD index = 0;; ++index) {
        wchar_t buffer[256];
        // The length is reset on each pass because RegEnumValueW overwrites it with the length of
        // the name it returned.
        DWORD length = 256;
        // Any error, including the end of the list, ends the count.
        if (RegEnumValueW(handle, index, buffer, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            break;
        // Registry value names ignore case, so names differing only in case count as the same
        // value.
        count += _wcsicmp(buffer, name) == 0;
    }
    RegCloseKey(handle);
    return count;
}

bool keyExists(const std::wstring &key)
{
    HKEY handle = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, KEY_READ, &handle) != ERROR_SUCCESS)
        return false;
    RegCloseKey(handle);
    return true;
}

// As on a new Windows profile (and in a fresh Wine prefix): "Run" exists, "StartupApproved\Run"
// does not, until something first switches a start-up entry.
void prepareProfile()
{
    HKEY handle = nullptr;
    // RegCreateKeyExW creates "Run" if it is missing and opens it otherwise, so the last test's
    // deletion of "Run" is undone here. Only this program's value is removed.
    if (RegCreateKeyExW(HKEY_CURRENT_USER, runKey.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &handle, nullptr)
        == ERROR_SUCCESS) {
        RegDeleteValueW(handle, valueName);
        RegCloseKey(handle);
    }
    // Failures are ignored, so an approval key that is already absent is no error.
    RegDeleteKeyW(HKEY_CURRENT_USER, approvedKey.c_str());
}

// The HRESULT of the failure, 0 for none.
std::uint32_t failureOf(const std::function<void()> &operation)
{
    // Only RegistryError is caught; any other exception goes on to the caller, and in a test that
    // is the catch in `run`.
    try {
        operation();
    } catch (const RegistryError &error) {
        return error.hresult();
    }
    return 0;
}

void run(const char *name, void (*test)())
{
    currentTest = name;
    prepareProfile();
    // A test passes when it added no failures; `failures` itself keeps counting across tests.
    const int before = failures;
    try {
        test();
    } catch (const std::exception &error) {
        // An unexpected exception counts as one failure and stops that test, but not the ones
        // after it.
        ++failures;
        std::printf("FAIL %s: unexpected exception: %s\n", name, error.what());
    }
    std::printf("%s %s\n", failures == before ? "PASS" : "FAIL", name);
}

// ---------------------------------------------------------------------------------------------

void enableWritesQuotedPathWithSpaces()
{
    Win32CurrentUserRegistry registry;
    const SignInStartRegistrar registrar(u"VEXO VPN", u"C:\\Program Files\\VEXO VPN\\vexo-vpn.exe");
    registrar.enable(registry);

    const auto run = stored(runKey);
    CHECK(run.has_value());
    if (run) {
        CHECK(run->type == REG_SZ);
        CHECK(storedText(*run) == L"\"C:\\Program Files\\VEXO VPN\\vexo-vpn.exe\"");
    }
    const auto approved = stored(approvedKey);
    CHECK(approved.has_value());
    if (approved) {
        CHECK(approved->type == REG_BINARY);
        CHECK(approved->data == (std::vector<BYTE>{2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    }

    // Byte for byte: UTF-16LE with exactly one terminating NUL, and the 12 approval bytes.
    const std::wstring quoted = L"\"C:\\Program Files\\VEXO VPN\\vexo-vpn.exe\"";
    // Expected UTF-16LE bytes: low byte, then high byte, for each unit, so the quote 0x22 becomes
    // 0x22, 0x00.
    std::vector<BYTE> expected;
    for (wchar_t c : quoted) {
        expected.push_back(static_cast<BYTE>(c & 0xFF));
        expected.push_back(static_cast<BYTE>(c >> 8));
    }
    // One terminator is two zero bytes, giving (length + 1) × 2 bytes in all.
    expected.insert(expected.end(), {0, 0});
    const auto runBytes = raw(runKey);
    // `raw` is used here because `stored` would hide a missing or doubled terminator.
    CHECK(runBytes && runBytes->type == REG_SZ && runBytes->data == expected);
    const auto approvedBytes = raw(approvedKey);
    CHECK(approvedBytes && approvedBytes->type == REG_BINARY
          && approvedBytes->data == (std::vector<BYTE>{2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

void enableWritesPathBeyondAscii()
{
    Win32CurrentUserRegistry registry;
    const SignInStartRegistrar registrar(u"VEXO VPN", u"C:\\Users\\张伟\\AppData\\Local\\VEXO VPN\\vexo-vpn.exe");
    registrar.enable(registry);
    const auto run = stored(runKey);
    // The comparison is done on wide text, so the non-ASCII folder name must come back unit for
    // unit.
    CHECK(run && storedText(*run) == L"\"C:\\Users\\张伟\\AppData\\Local\\VEXO VPN\\vexo-vpn.exe\"");
}

void enableTwiceLeavesOneValueEach()
{
    Win32CurrentUserRegistry registry;
    const SignInStartRegistrar registrar(u"VEXO VPN", u"C:\\Program Files\\VEXO VPN\\vexo-vpn.exe");
    registrar.enable(registry);
    // A snapshot taken before the second enable; the second enable must leave both values exactly
    // as the first wrote them.
    const auto firstRun = stored(runKey);
    const auto firstApproved = stored(approvedKey);
    registrar.enable(registry);

    CHECK(valuesNamed(runKey, valueName) == 1);
    CHECK(valuesNamed(approvedKey, valueName) == 1);
    const auto run = stored(runKey);
    const auto approved = stored(approvedKey);
    CHECK(firstRun && run && run->type == firstRun->type && run->data == firstRun->data);
    CHECK(firstApproved && approved && approved->type == firstApproved->type && approved->data == firstApproved->data);
}

void disableRemovesBothAndRaisesNothingTwice()
{
    Win32CurrentUserRegistry registry;
    const SignInStartRegistrar registrar(u"VEXO VPN", u"C:\\Program Files\\VEXO VPN\\vexo-vpn.exe");
    // Disable with nothing registered must not raise an error.
    CHECK(failureOf([&] { registrar.disable(registry); }) == 0);
    registrar.enable(registry);
    CHECK(failureOf([&] { registrar.disable(registry); }) == 0);
    CHECK(!stored(runKey));
    CHECK(!stored(approvedKey));
    // A second disable, after both values are gone, must not raise one either.
    CHECK(failureOf([&] { registrar.disable(registry); }) == 0);
}

void readsBackWhatItWrote()
{
    Win32CurrentUserRegistry registry;
    const SignInStartRegistrar registrar(u"VEXO VPN", u"C:\\Program Files\\VEXO VPN\\vexo-vpn.exe");
    registrar.enable(registry);
    std::unique_ptr<RegistryKey> key;
    CHECK(registry.openKey(SignInStartRegistrar::runKey, key) == ERROR_SUCCESS);
    // Stops here when the key is missing; the CHECK above has already recorded the failure.
    if (!key)
        return;
    RegistryValue value;
    CHECK(key->getValue(u"VEXO VPN", &value) == ERROR_SUCCESS);
    // The value read back must equal `runValue()`, the value the registrar builds for writing.
    CHECK(value == registrar.runValue());
    // A null output pointer only asks whether the value exists.
    CHECK(key->getValue(u"VEXO VPN", nullptr) == ERROR_SUCCESS);
    CHECK(key->getValue(u"Nothing here", nullptr) == ERROR_FILE_NOT_FOUND);
    // Deleting a value that is absent reports ERROR_FILE_NOT_FOUND as a status code and does not
    // throw.
    CHECK(key->deleteValue(u"Nothing here") == ERROR_FILE_NOT_FOUND);
}

// Switching on creates "StartupApproved\Run" as Windows does; switching off does not.
void freshProfileGetsTheApprovalKey()
{
    // `prepareProfile` has just deleted the approval key.
    CHECK(!keyExists(approvedKey));
    Win32CurrentUserRegistry registry;
    const SignInStartRegistrar registrar(u"VEXO VPN", u"C:\\Program Files\\VEXO VPN\\vexo-vpn.exe");
    CHECK(failureOf([&] { registrar.disable(registry); }) == 0);
    CHECK(!keyExists(approvedKey));

    CHECK(failureOf([&] { registrar.enable(registry); }) == 0);
    const auto run = stored(runKey);
    CHECK(run && run->type == REG_SZ && storedText(*run) == L"\"C:\\Program Files\\VEXO VPN\\vexo-vpn.exe\"");
    const auto approved = raw(approvedKey);
    CHECK(approved && approved->type == REG_BINARY
          && approved->data == (std::vector<BYTE>{2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

// "Run" belongs to every profile: when it is missing, it is not created; the failure is
// 0x80070000 + ERROR_FILE_NOT_FOUND.
void missingRunKeyFailsWithoutCreatingIt()
{
    // Removes "Run" itself; `prepareProfile` recreates it for the next test.
    CHECK(RegDeleteKeyW(HKEY_CURRENT_USER, runKey.c_str()) == ERROR_SUCCESS);
    Win32CurrentUserRegistry registry;
    const SignInStartRegistrar registrar(u"VEXO VPN", u"C:\\Program Files\\VEXO VPN\\vexo-vpn.exe");
    CHECK(failureOf([&] { registrar.enable(registry); }) == 0x80070002u);
    CHECK(!keyExists(runKey));
    CHECK(failureOf([&] { registrar.disable(registry); }) == 0x80070002u);
    CHECK(!keyExists(runKey));
}

} // namespace

int main()
{
    run("enableWritesQuotedPathWithSpaces", enableWritesQuotedPathWithSpaces);
    run("enableWritesPathBeyondAscii", enableWritesPathBeyondAscii);
    run("enableTwiceLeavesOneValueEach", enableTwiceLeavesOneValueEach);
    run("disableRemovesBothAndRaisesNothingTwice", disableRemovesBothAndRaisesNothingTwice);
    run("readsBackWhatItWrote", readsBackWhatItWrote);
    run("freshProfileGetsTheApprovalKey", freshProfileGetsTheApprovalKey);
    run("missingRunKeyFailsWithoutCreatingIt", missingRunKeyFailsWithoutCreatingIt);
    // Leaves the profile without this program's value and without the approval key once all tests
    // are done.
    prepareProfile();
    std::printf("%d failed\n", failures);
    return failures == 0 ? 0 : 1;
}
