/*
 * Sets a protected access list on a file or folder that gives full control to three trustees: the
 * process's user, LocalSystem and the built-in Administrators group. Two helpers fill byte buffers
 * with the SIDs, and these buffers must outlive the access entries that point into them.
 * SetEntriesInAclW then builds the list and SetFileSecurityW applies it. Each step yields a Win32
 * error code, and the function stops at the first failure.
 */
#include "core/platform/win32/win32_file_access.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <aclapi.h>

#include <vector>

static_assert(sizeof(wchar_t) == sizeof(char16_t), "UTF-16 wide characters expected");

namespace vexo::win32 {

namespace {

// The SID of the user the process runs as, in a buffer of its own.
long currentUserSid(std::vector<BYTE> &sid)
{
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return static_cast<long>(GetLastError());
    DWORD size = 0;
    // This call only reports the buffer size that TOKEN_USER needs.
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<BYTE> buffer(size);
    long status = ERROR_SUCCESS;
    if (size == 0 || !GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
        status = static_cast<long>(GetLastError());
    } else {
        // The SID points into the local buffer, so it is copied out before that buffer is freed.
        const PSID user = reinterpret_cast<TOKEN_USER *>(buffer.data())->User.Sid;
        sid.assign(static_cast<BYTE *>(user), static_cast<BYTE *>(user) + GetLengthSid(user));
    }
    CloseHandle(token);
    // A success that still left `sid` empty is reported as ERROR_INVALID_SID.
    return status == ERROR_SUCCESS && sid.empty() ? ERROR_INVALID_SID : status;
}

long wellKnownSid(WELL_KNOWN_SID_TYPE type, std::vector<BYTE> &sid)
{
    // Starts at the largest possible SID size and shrinks the buffer to the length
    // CreateWellKnownSid reports.
    DWORD size = SECURITY_MAX_SID_SIZE;
    sid.resize(size);
    if (!CreateWellKnownSid(type, nullptr, sid.data(), &size))
        return static_cast<long>(GetLastError());
    sid.resize(size);
    return ERROR_SUCCESS;
}

} // namespace

long restrictToUserSystemAndAdministrators(const std::u16string &path, bool isFolder)
{
    // Index 0 is the user, 1 is SYSTEM and 2 is Administrators; the loop below relies on this
    // order when it sets the trustee types.
    std::vector<BYTE> sids[3];
    if (const long status = currentUserSid(sids[0]); status != ERROR_SUCCESS)
        return status;
    if (const long status = wellKnownSid(WinLocalSystemSid, sids[1]); status != ERROR_SUCCESS)
        return status;
    if (const long status = wellKnownSid(WinBuiltinAdministratorsSid, sids[2]); status != ERROR_SUCCESS)
        return status;

    EXPLICIT_ACCESS_W entries[3] = {};
    for (int i = 0; i < 3; ++i) {
        entries[i].grfAccessPermissions = FILE_ALL_ACCESS;
        entries[i].grfAccessMode = SET_ACCESS;
        // Folder entries are inherited by subfolders and files; a file gets no inheritance flags.
        entries[i].grfInheritance = isFolder ? SUB_CONTAINERS_AND_OBJECTS_INHERIT : NO_INHERITANCE;
        entries[i].Trustee.TrusteeForm = TRUSTEE_IS_SID;
        entries[i].Trustee.TrusteeType = i == 0 ? TRUSTEE_IS_USER : TRUSTEE_IS_WELL_KNOWN_GROUP;
        // With TRUSTEE_IS_SID, ptstrName carries a SID pointer cast to a string pointer.
        entries[i].Trustee.ptstrName = reinterpret_cast<LPWSTR>(sids[i].data());
    }
    PACL acl = nullptr;
    // No existing list is given, so the new list holds only these three entries; the system
    // allocates it, and LocalFree releases it below.
    if (const DWORD status = SetEntriesInAclW(3, entries, nullptr, &acl); status != ERROR_SUCCESS)
        return static_cast<long>(status);
    // The list as given, with nothing merged in from the parent folder.
    SECURITY_DESCRIPTOR descriptor;
    long status = ERROR_SUCCESS;
    const std::wstring name(path.begin(), path.end());
    // SE_DACL_PROTECTED together with PROTECTED_DACL_SECURITY_INFORMATION keeps the parent's
    // inheritable entries from being merged in. GetLastError is read before LocalFree runs.
    if (!InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION)
        || !SetSecurityDescriptorDacl(&descriptor, TRUE, acl, FALSE)
        || !SetSecurityDescriptorControl(&descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED)
        || !SetFileSecurityW(name.c_str(), DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, &descriptor))
        status = static_cast<long>(GetLastError());
    // Freed on success and failure alike.
    LocalFree(acl);
    return status;
}

} // namespace vexo::win32
