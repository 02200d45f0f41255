// The protected access list of the tunnel configuration's folder and file (run under Wine): the
// list is read back with the Win32 functions directly. Plain C++ with its own checks; the exit
// code is the number of failed checks.

#include "core/platform/win32/win32_file_access.h"

#include <windows.h>
#include <aclapi.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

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

struct Entry {
    std::vector<BYTE> sid;
    ACCESS_MASK mask = 0;
    BYTE flags = 0;
};

struct AccessList {
    bool read = false;
    bool present = false;
    bool isProtected = false;
    std::vector<Entry> allowed;
    int others = 0; // entries that are not "allow"
};

AccessList accessListOf(const std::wstring &path)
{
    AccessList list;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                              &descriptor)
        != ERROR_SUCCESS)
        return list;
    list.read = true;
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    GetSecurityDescriptorControl(descriptor, &control, &revision);
    list.isProtected = (control & SE_DACL_PROTECTED) != 0;
    list.present = dacl != nullptr;
    for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
        void *ace = nullptr;
        if (!GetAce(dacl, i, &ace))
            continue;
        const auto *header = static_cast<ACE_HEADER *>(ace);
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) {
            ++list.others;
            continue;
        }
        const auto *allowed = static_cast<ACCESS_ALLOWED_ACE *>(ace);
        const PSID sid = const_cast<DWORD *>(&allowed->SidStart);
        Entry entry;
        entry.sid.assign(static_cast<BYTE *>(sid), static_cast<BYTE *>(sid) + GetLengthSid(sid));
        entry.mask = allowed->Mask;
        entry.flags = header->AceFlags;
        list.allowed.push_back(entry);
    }
    LocalFree(descriptor);
    return list;
}

std::vector<BYTE> wellKnown(WELL_KNOWN_SID_TYPE type)
{
    std::vector<BYTE> sid(SECURITY_MAX_SID_SIZE);
    DWORD size = SECURITY_MAX_SID_SIZE;
    CreateWellKnownSid(type, nullptr, sid.data(), &size);
    sid.resize(size);
    return sid;
}

std::vector<BYTE> currentUser()
{
    HANDLE token = nullptr;
    OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
    BYTE buffer[256];
    DWORD size = sizeof buffer;
    GetTokenInformation(token, TokenUser, buffer, size, &size);
    CloseHandle(token);
    const PSID sid = reinterpret_cast<TOKEN_USER *>(buffer)->User.Sid;
    return std::vector<BYTE>(static_cast<BYTE *>(sid), static_cast<BYTE *>(sid) + GetLengthSid(sid));
}

// Wine keeps no access list of its own: it derives one from the Unix mode (the owner, SYSTEM and
// Everyone), without the protected flag, the Administrators entry or the inheritance flags.
bool underWine()
{
    return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

// Only the user, SYSTEM and Administrators may do anything, the first two with full control; on
// Windows the list is exactly those three, protected, each entry with the given flags.
bool onlyUserSystemAndAdministrators(const AccessList &list, BYTE flags)
{
    const std::vector<std::vector<BYTE>> expected = {currentUser(), wellKnown(WinLocalSystemSid),
                                                     wellKnown(WinBuiltinAdministratorsSid)};
    if (!list.read || !list.present || list.others != 0)
        return false;
    for (const Entry &entry : list.allowed) {
        bool known = false;
        for (const auto &sid : expected)
            known = known || entry.sid == sid;
        if (!known || entry.mask != FILE_ALL_ACCESS)
            return false;
    }
    for (std::size_t i = 0; i < expected.size(); ++i) {
        bool found = false;
        for (const Entry &entry : list.allowed)
            found = found || (entry.sid == expected[i] && (underWine() || entry.flags == flags));
        if (!found && (i < 2 || !underWine()))
            return false;
    }
    return underWine() || (list.isProtected && list.allowed.size() == expected.size());
}

// Someone besides the user, SYSTEM and Administrators may read.
bool othersMayRead(const AccessList &list)
{
    const std::vector<std::vector<BYTE>> own = {currentUser(), wellKnown(WinLocalSystemSid), wellKnown(WinBuiltinAdministratorsSid)};
    if (list.read && !list.present)
        return true; // no list at all: everyone may do everything
    for (const Entry &entry : list.allowed) {
        bool known = false;
        for (const auto &sid : own)
            known = known || entry.sid == sid;
        if (!known && (entry.mask & FILE_READ_DATA))
            return true;
    }
    return false;
}

std::wstring temporaryFolder()
{
    wchar_t buffer[MAX_PATH];
    const DWORD length = GetTempPathW(MAX_PATH, buffer);
    return std::wstring(buffer, length);
}

std::u16string utf16(const std::wstring &text)
{
    return std::u16string(text.begin(), text.end());
}

bool writeFile(const std::wstring &path, const char *text)
{
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    DWORD written = 0;
    const bool ok = WriteFile(file, text, DWORD(std::char_traits<char>::length(text)), &written, nullptr);
    CloseHandle(file);
    return ok;
}

void run(const char *name, void (*test)(const std::wstring &folder))
{
    currentTest = name;
    const std::wstring folder = temporaryFolder() + L"VEXO VPN " + std::wstring(name, name + std::strlen(name));
    CreateDirectoryW(folder.c_str(), nullptr);
    const int before = failures;
    test(folder);
    std::printf("%s %s\n", failures == before ? "PASS" : "FAIL", name);
}

// ---------------------------------------------------------------------------------------------

void folderAndFileGetAProtectedList(const std::wstring &folder)
{
    const std::wstring file = folder + L"\\vexo_vpn.conf";
    CHECK(writeFile(file, "[Interface]\n"));
    // What a new folder and file in a shared place get by default: others may read them.
    CHECK(othersMayRead(accessListOf(folder)));
    CHECK(othersMayRead(accessListOf(file)));

    CHECK(vexo::win32::restrictToUserSystemAndAdministrators(utf16(folder), true) == 0);
    const AccessList folderList = accessListOf(folder);
    CHECK(!othersMayRead(folderList));
    CHECK(onlyUserSystemAndAdministrators(folderList, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE));

    CHECK(vexo::win32::restrictToUserSystemAndAdministrators(utf16(file), false) == 0);
    const AccessList fileList = accessListOf(file);
    CHECK(!othersMayRead(fileList));
    CHECK(onlyUserSystemAndAdministrators(fileList, 0));

    // Doing it again changes nothing, and the file can still be written.
    CHECK(vexo::win32::restrictToUserSystemAndAdministrators(utf16(file), false) == 0);
    CHECK(onlyUserSystemAndAdministrators(accessListOf(file), 0));
    CHECK(writeFile(file, "[Interface]\nPrivateKey = x\n"));
}

void aPathBeyondAscii(const std::wstring &folder)
{
    const std::wstring inner = folder + L"\\张伟 O’Brien";
    CHECK(CreateDirectoryW(inner.c_str(), nullptr));
    CHECK(vexo::win32::restrictToUserSystemAndAdministrators(utf16(inner), true) == 0);
    CHECK(onlyUserSystemAndAdministrators(accessListOf(inner), OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE));
}

void aMissingPathIsAnError(const std::wstring &folder)
{
    CHECK(vexo::win32::restrictToUserSystemAndAdministrators(utf16(folder + L"\\missing.conf"), false) == ERROR_FILE_NOT_FOUND);
    CHECK(vexo::win32::restrictToUserSystemAndAdministrators(utf16(folder + L"\\missing\\vexo_vpn.conf"), false)
          == ERROR_PATH_NOT_FOUND);
}

} // namespace

int main()
{
    std::printf("%s\n", underWine() ? "Under Wine: the protected flag, the Administrators entry and inheritance are not checked"
                                     : "On Windows: every entry is checked");
    run("folderAndFileGetAProtectedList", folderAndFileGetAProtectedList);
    run("aPathBeyondAscii", aPathBeyondAscii);
    run("aMissingPathIsAnError", aMissingPathIsAnError);
    std::printf("%d failed\n", failures);
    return failures == 0 ? 0 : 1;
}
