#pragma once

// HKEY_CURRENT_USER through the Win32 registry functions. Plain C++, Windows only.

#include "core/desktop/current_user_registry.h"

namespace vexo {

class Win32CurrentUserRegistry final : public CurrentUserRegistry {
public:
    // RegOpenKeyExW with KEY_ALL_ACCESS; never creates the key.
    long openKey(const std::u16string &subKey, std::unique_ptr<RegistryKey> &key) override;
    // RegCreateKeyExW with KEY_ALL_ACCESS: opens the key, creating it when it is missing.
    long createKey(const std::u16string &subKey, std::unique_ptr<RegistryKey> &key) override;
};

} // namespace vexo
