/*
 * Writes and removes the two HKEY_CURRENT_USER values that make the client start at sign-in,
 * working through an abstract CurrentUserRegistry. enable writes the quoted command under Run and
 * the fixed approval bytes under StartupApproved\Run; disable removes both where present. Any
 * Win32 status other than success becomes a RegistryError. Its message names the action, the value
 * and the key, and the status is converted to an HRESULT.
 */
#include "core/desktop/sign_in_start_registrar.h"

#include <cstdio>

namespace vexo {

namespace {

// Key and value names are ASCII; anything else shows as '?' in messages.
std::string narrow(const std::u16string &text)
{
    std::string result;
    result.reserve(text.size());
    for (char16_t c : text)
        result.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    return result;
}

std::string describe(const char *action, const std::u16string &valueName, const std::u16string &subKey)
{
    std::string text = action;
    // An empty value name means the message is about the key itself, e.g. "Cannot open
    // HKEY_CURRENT_USER\Software\...\Run".
    if (!valueName.empty())
        text += " \"" + narrow(valueName) + "\" under";
    text += " HKEY_CURRENT_USER\\" + narrow(subKey);
    return text;
}

void check(long status, const char *action, const std::u16string &valueName, const std::u16string &subKey)
{
    if (status != win32::errorSuccess)
        throw RegistryError(win32::hresultFromWin32(status), describe(action, valueName, subKey));
}

// "StartupApproved\Run" is missing from a profile until something first switches a start-up
// entry; Windows then creates it, and so do we. "Run" is part of every profile.
bool createdOnDemand(const std::u16string &subKey)
{
    return subKey == SignInStartRegistrar::approvedKey;
}

std::unique_ptr<RegistryKey> open(CurrentUserRegistry &registry, const std::u16string &subKey)
{
    std::unique_ptr<RegistryKey> key;
    check(registry.openKey(subKey, key), "Cannot open", {}, subKey);
    return key;
}

void writeValue(CurrentUserRegistry &registry, const std::u16string &subKey, const std::u16string &name,
                const RegistryValue &value)
{
    std::unique_ptr<RegistryKey> key;
    // Only StartupApproved\Run is created when absent. A missing Run key fails at open with a
    // RegistryError.
    if (createdOnDemand(subKey))
        check(registry.createKey(subKey, key), "Cannot create", {}, subKey);
    else
        key = open(registry, subKey);
    check(key->setValue(name, value), "Cannot write", name, subKey);
}

void deleteValueIfPresent(CurrentUserRegistry &registry, const std::u16string &subKey,
                          const std::u16string &name)
{
    std::unique_ptr<RegistryKey> key;
    const long opened = registry.openKey(subKey, key);
    // No key, no value to delete.
    if (opened == win32::errorFileNotFound && createdOnDemand(subKey))
        return;
    check(opened, "Cannot open", {}, subKey);
    // Probes for the value with a null out argument, so that a missing value ends the call quietly
    // instead of reaching the delete.
    const long presence = key->getValue(name, nullptr);
    if (presence == win32::errorFileNotFound)
        return;
    check(presence, "Cannot read", name, subKey);
    const long deleted = key->deleteValue(name);
    // Gone in the meantime is as good as deleted.
    if (deleted != win32::errorFileNotFound)
        check(deleted, "Cannot delete", name, subKey);
}

} // namespace

RegistryError::RegistryError(std::uint32_t hresult, const std::string &operation)
    : std::runtime_error([&] {
          // Sixteen bytes hold "0x", eight hex digits and the NUL; for example, 5 formats as
          // 0x00000005.
          char code[16];
          std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(hresult));
          return operation + " (HRESULT " + code + ")";
      }()),
      m_hresult(hresult)
{
}

SignInStartRegistrar::SignInStartRegistrar(std::u16string appName, const std::u16string &executablePath)
    : m_appName(std::move(appName)), m_command(u"\"" + executablePath + u"\"")
{
}

RegistryValue SignInStartRegistrar::runValue() const
{
    RegistryValue value{win32::regSz, {}};
    // Two bytes per UTF-16 unit, plus two for the terminating NUL.
    value.data.reserve((m_command.size() + 1) * 2);
    for (char16_t c : m_command) {
        // Low byte first, i.e. little-endian, so u'A' gives 0x41 then 0x00.
        value.data.push_back(static_cast<std::uint8_t>(c & 0xFF));
        value.data.push_back(static_cast<std::uint8_t>(c >> 8));
    }
    value.data.push_back(0);
    value.data.push_back(0);
    return value;
}

RegistryValue SignInStartRegistrar::approvedValue()
{
    RegistryValue value{win32::regBinary, std::vector<std::uint8_t>(12, 0)};
    value.data[0] = 2;
    return value;
}

void SignInStartRegistrar::enable(CurrentUserRegistry &registry) const
{
    // Run is written before StartupApproved\Run. If the second write throws, the Run value stays
    // written.
    writeValue(registry, runKey, m_appName, runValue());
    writeValue(registry, approvedKey, m_appName, approvedValue());
}

void SignInStartRegistrar::disable(CurrentUserRegistry &registry) const
{
    // Each deletion tolerates a missing value, so disable can be called again after it has
    // succeeded.
    deleteValueIfPresent(registry, runKey, m_appName);
    deleteValueIfPresent(registry, approvedKey, m_appName);
}

} // namespace vexo
