/*
 * Implements the current-user registry interface over the Win32 registry API. openKey and
 * createKey open a subkey of HKEY_CURRENT_USER and hand the handle to a Win32RegistryKey, which
 * closes it when destroyed. The key's methods pass Win32 status codes through unchanged.
 */
#include "core/platform/win32/win32_current_user_registry.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

static_assert(sizeof(wchar_t) == sizeof(char16_t), "UTF-16 wide characters expected");

namespace vexo {

namespace {

// Copies one code unit at a time; the static_assert above makes wchar_t as wide as char16_t.
std::wstring wide(const std::u16string &text)
{
    return std::wstring(text.begin(), text.end());
}

class Win32RegistryKey final : public RegistryKey {
public:
    explicit Win32RegistryKey(HKEY key) : m_key(key) {}
    ~Win32RegistryKey() override { RegCloseKey(m_key); }
    // Copying is deleted so that each handle is closed exactly once.
    Win32RegistryKey(const Win32RegistryKey &) = delete;
    Win32RegistryKey &operator=(const Win32RegistryKey &) = delete;

    long setValue(const std::u16string &name, const RegistryValue &value) override
    {
        // The size is passed to the API as a DWORD, so larger data is refused with an error.
        if (value.data.size() > MAXDWORD)
            return ERROR_INVALID_PARAMETER;
        // Empty data is passed as a null pointer with size zero.
        return RegSetValueExW(m_key, wide(name).c_str(), 0, value.type,
                              value.data.empty() ? nullptr : value.data.data(),
                              static_cast<DWORD>(value.data.size()));
    }

    long getValue(const std::u16string &name, RegistryValue *value) override
    {
        const std::wstring valueName = wide(name);
        // RRF_NOEXPAND returns expandable strings as stored, without substituting environment
        // variables.
        constexpr DWORD flags = RRF_RT_ANY | RRF_NOEXPAND;
        DWORD type = 0;
        DWORD size = 0;
        // This first call only asks for the size. With a null value pointer the caller learns only
        // whether the value exists.
        LSTATUS status = RegGetValueW(m_key, nullptr, valueName.c_str(), flags, &type, nullptr, &size);
        if (status != ERROR_SUCCESS || !value)
            return status;
        std::vector<std::uint8_t> data;
        // The value may grow between the two calls.
        do {
            data.resize(size);
            // On ERROR_MORE_DATA, size holds the new required size, so the loop resizes and tries
            // again.
            status = RegGetValueW(m_key, nullptr, valueName.c_str(), flags, &type,
                                  data.empty() ? nullptr : data.data(), &size);
        } while (status == ERROR_MORE_DATA);
        if (status != ERROR_SUCCESS)
            return status;
        // The buffer is cut to the byte count the last call reported.
        data.resize(size);
        value->type = type;
        value->data = std::move(data);
        return ERROR_SUCCESS;
    }

    long deleteValue(const std::u16string &name) override { return RegDeleteValueW(m_key, wide(name).c_str()); }

private:
    HKEY m_key;
};

} // namespace

long Win32CurrentUserRegistry::openKey(const std::u16string &subKey, std::unique_ptr<RegistryKey> &key)
{
    HKEY handle = nullptr;
    // On failure no key object is made, and `key` keeps whatever it held.
    const LSTATUS status = RegOpenKeyExW(HKEY_CURRENT_USER, wide(subKey).c_str(), 0, KEY_ALL_ACCESS, &handle);
    if (status == ERROR_SUCCESS)
        key = std::make_unique<Win32RegistryKey>(handle);
    return status;
}

long Win32CurrentUserRegistry::createKey(const std::u16string &subKey, std::unique_ptr<RegistryKey> &key)
{
    HKEY handle = nullptr;
    const LSTATUS status = RegCreateKeyExW(HKEY_CURRENT_USER, wide(subKey).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                           KEY_ALL_ACCESS, nullptr, &handle, nullptr);
    if (status == ERROR_SUCCESS)
        key = std::make_unique<Win32RegistryKey>(handle);
    return status;
}

} // namespace vexo
