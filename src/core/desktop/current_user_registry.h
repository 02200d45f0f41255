#pragma once

// The current user's registry hive, as the sign-in start registration needs it. Plain C++ (no Qt),
// so that the Windows implementation and the logic on top of it build with any Windows compiler.

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace vexo {

namespace win32 {
// Win32 error codes the registry code deals in (winerror.h).
constexpr long errorSuccess = 0;
constexpr long errorFileNotFound = 2;
constexpr long errorAccessDenied = 5;
constexpr long errorInvalidParameter = 87;
constexpr long errorMoreData = 234;
constexpr long errorBadDatabase = 1009;
constexpr long errorKeyDeleted = 1018;

// Value types (winnt.h).
constexpr std::uint32_t regSz = 1;
constexpr std::uint32_t regBinary = 3;

// The HRESULT form of a Win32 error code: 0x80070000 + code.
constexpr std::uint32_t hresultFromWin32(long code)
{
    return code <= 0 ? static_cast<std::uint32_t>(code) : 0x80070000u | (static_cast<std::uint32_t>(code) & 0xFFFFu);
}
} // namespace win32

struct RegistryValue {
    std::uint32_t type = 0;
    std::vector<std::uint8_t> data;

    friend bool operator==(const RegistryValue &, const RegistryValue &) = default;
};

// A registry call that failed; what() names the operation and the HRESULT.
class RegistryError : public std::runtime_error {
public:
    RegistryError(std::uint32_t hresult, const std::string &operation);
    std::uint32_t hresult() const { return m_hresult; }

private:
    std::uint32_t m_hresult;
};

// An open key. Every call returns a Win32 error code, errorSuccess when it worked.
class RegistryKey {
public:
    virtual ~RegistryKey() = default;

    // Writes a value, replacing one of the same name.
    virtual long setValue(const std::u16string &name, const RegistryValue &value) = 0;
    // Reads a value; errorFileNotFound when there is none. `value` may be null to test presence.
    virtual long getValue(const std::u16string &name, RegistryValue *value) = 0;
    virtual long deleteValue(const std::u16string &name) = 0;
};

// HKEY_CURRENT_USER.
class CurrentUserRegistry {
public:
    virtual ~CurrentUserRegistry() = default;

    // Opens an existing key with full access. A missing key is not created: errorFileNotFound.
    virtual long openKey(const std::u16string &subKey, std::unique_ptr<RegistryKey> &key) = 0;
    // Opens a key with full access, creating it (and missing parents) when it is not there.
    virtual long createKey(const std::u16string &subKey, std::unique_ptr<RegistryKey> &key) = 0;
};

} // namespace vexo
