#pragma once

// Makes Windows start the client when the current user signs in: a "Run" entry and its
// "StartupApproved" companion under HKEY_CURRENT_USER. One instance for the whole process, set up
// at start with the application name and the path of the running executable, and switched on and
// off by the settings.

#include "core/desktop/current_user_registry.h"
#include "core/desktop/sign_in_start_registrar.h"
#include "core/error/app_exception.h"

#include <QString>

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <memory>
#include <optional>

namespace vexo {

// A registry key that could not be opened, or a value that could not be written or deleted.
class RegistryFailure : public OperationalFailure {
public:
    RegistryFailure(std::uint32_t hresult, const QString &description);
    // 0x80070000 + the Win32 error code.
    std::uint32_t hresult() const { return m_hresult; }

private:
    std::uint32_t m_hresult;
};

class SignInStartRegistration {
public:
    // The process-wide instance, on the Windows registry on Windows and on the file stand-in
    // elsewhere.
    static SignInStartRegistration &instance();

    explicit SignInStartRegistration(std::shared_ptr<CurrentUserRegistry> registry);

    // Keeps the name and the quoted executable path; writes nothing. Separators are turned into
    // the system's own, so that QCoreApplication::applicationFilePath() can be passed as is.
    void setup(const QString &appName, const QString &executablePath);
    bool isSetUp() const { return m_registrar.has_value(); }
    QString appName() const;
    // The "Run" value's data: the executable path in double quotation marks.
    QString command() const;

    // Writes both values; gives true. Raises RegistryFailure, or InvalidStateError before setup.
    QCoro::Task<bool> enable();
    // Deletes both values where present; gives true. Raises like enable.
    QCoro::Task<bool> disable();

private:
    const SignInStartRegistrar &registrar() const;

    std::shared_ptr<CurrentUserRegistry> m_registry;
    std::optional<SignInStartRegistrar> m_registrar;
};

} // namespace vexo
