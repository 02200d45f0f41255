#pragma once

// The checks of the sign-in form, run on submit. Each gives the string-table key of its message,
// or none when the text is valid.

#include <QString>
#include <QStringView>

#include <optional>

namespace vexo {

// Trimmed, it must be non-empty and contain both "@" and "." somewhere.
std::optional<QString> emailErrorKey(QStringView email);
// Not trimmed; at least 8 UTF-16 code units.
std::optional<QString> passwordErrorKey(QStringView password);

} // namespace vexo
