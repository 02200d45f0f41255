#pragma once

// What the sign-in start registration writes where. Plain C++ over CurrentUserRegistry, shared
// by the Windows build and the stand-in.

#include "core/desktop/current_user_registry.h"

#include <string>

namespace vexo {

class SignInStartRegistrar {
public:
    static constexpr const char16_t *runKey = u"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
    static constexpr const char16_t *approvedKey =
        u"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";

    // The value name is the application name; the command is the executable path in quotes,
    // without arguments.
    SignInStartRegistrar(std::u16string appName, const std::u16string &executablePath);

    const std::u16string &appName() const { return m_appName; }
    const std::u16string &command() const { return m_command; }

    // The "Run" value: REG_SZ, UTF-16LE with its terminating NUL, as Windows stores it.
    RegistryValue runValue() const;
    // The "StartupApproved\Run" value: REG_BINARY, 12 bytes, 2 then zeros (approved).
    static RegistryValue approvedValue();

    // Writes both values, replacing existing ones; creates "StartupApproved\Run" when the profile
    // has none yet, as Windows does. Throws RegistryError.
    void enable(CurrentUserRegistry &registry) const;
    // Deletes both values where present; absent values (and an absent "StartupApproved\Run") are
    // fine. Throws RegistryError.
    void disable(CurrentUserRegistry &registry) const;

private:
    std::u16string m_appName;
    std::u16string m_command;
};

} // namespace vexo
