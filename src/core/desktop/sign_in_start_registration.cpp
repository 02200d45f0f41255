/*
 * Holds the process-wide sign-in start setting: a registrar built at setup from the application
 * name and executable path, and a CurrentUserRegistry chosen at compile time. enable and disable
 * delegate to the registrar. They convert its RegistryError into RegistryFailure, so callers see
 * only the program's own failure types. Both are coroutines whose work runs synchronously, and
 * before setup they raise InvalidStateError.
 */
#include "core/desktop/sign_in_start_registration.h"

#include <QDir>

#ifdef Q_OS_WIN
#include "core/platform/win32/win32_current_user_registry.h"
#else
#include "core/desktop/file_current_user_registry.h"
#endif

namespace vexo {

namespace {

std::shared_ptr<CurrentUserRegistry> platformRegistry()
{
#ifdef Q_OS_WIN
    return std::make_shared<Win32CurrentUserRegistry>();
#else
    return std::make_shared<FileCurrentUserRegistry>();
#endif
}

// Runs one registrar operation, turning its failure into ours.
template <class Operation>
void run(Operation operation)
{
    try {
        operation();
    } catch (const RegistryError &error) {
        // Keeps the HRESULT and the registrar's full message, which already contains the code in
        // hex.
        throw RegistryFailure(error.hresult(), QString::fromUtf8(error.what()));
    }
}

} // namespace

RegistryFailure::RegistryFailure(std::uint32_t hresult, const QString &description)
    : OperationalFailure(description), m_hresult(hresult)
{
}

SignInStartRegistration &SignInStartRegistration::instance()
{
    // A function-local static, built on the first call with the registry selected for the build
    // platform: Win32CurrentUserRegistry on Windows, FileCurrentUserRegistry elsewhere.
    static SignInStartRegistration registration(platformRegistry());
    return registration;
}

SignInStartRegistration::SignInStartRegistration(std::shared_ptr<CurrentUserRegistry> registry)
    : m_registry(std::move(registry))
{
}

void SignInStartRegistration::setup(const QString &appName, const QString &executablePath)
{
    // emplace replaces any earlier registrar, so calling setup again switches the name and the
    // path.
    m_registrar.emplace(appName.toStdU16String(), QDir::toNativeSeparators(executablePath).toStdU16String());
}

QString SignInStartRegistration::appName() const
{
    return m_registrar ? QString::fromStdU16String(m_registrar->appName()) : QString();
}

QString SignInStartRegistration::command() const
{
    return m_registrar ? QString::fromStdU16String(m_registrar->command()) : QString();
}

const SignInStartRegistrar &SignInStartRegistration::registrar() const
{
    if (!m_registrar)
        throw InvalidStateError(QStringLiteral("The sign-in start registration is not set up"));
    return *m_registrar;
}

QCoro::Task<bool> SignInStartRegistration::enable()
{
    // Throws InvalidStateError when setup was never called, before the registry is touched.
    const SignInStartRegistrar &registrar = this->registrar();
    run([&] { registrar.enable(*m_registry); });
    co_return true;
}

QCoro::Task<bool> SignInStartRegistration::disable()
{
    const SignInStartRegistrar &registrar = this->registrar();
    run([&] { registrar.disable(*m_registry); });
    co_return true;
}

} // namespace vexo
