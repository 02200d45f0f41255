/*
 * Checks the two sign-in fields and returns the string-table key of the first rule each one
 * breaks.
 */
#include "features/auth/ui/login_form.h"

namespace vexo {

namespace {
constexpr qsizetype minimumPasswordLength = 8;
}

std::optional<QString> emailErrorKey(QStringView email)
{
    const QStringView trimmed = email.trimmed();
    if (trimmed.isEmpty())
        return QStringLiteral("emailRequired");
    // Only presence is checked, in any order: "a.b@c" passes, while "a@b" gives emailInvalid.
    if (!trimmed.contains(QLatin1Char('@')) || !trimmed.contains(QLatin1Char('.')))
        return QStringLiteral("emailInvalid");
    return std::nullopt;
}

std::optional<QString> passwordErrorKey(QStringView password)
{
    if (password.isEmpty())
        return QStringLiteral("passwordRequired");
    if (password.size() < minimumPasswordLength)
        return QStringLiteral("passwordTooShort");
    return std::nullopt;
}

} // namespace vexo
