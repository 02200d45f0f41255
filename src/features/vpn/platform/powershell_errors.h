#pragma once

// Windows PowerShell may write its standard error as CLIXML when that stream is redirected:
// "#< CLIXML" and an <Objs> document with progress records ("Preparing modules for first use.")
// and the error lines. Only the error lines are meant for a person.

#include <QString>

namespace vexo {

// The text with each CLIXML block replaced by the error lines it carries; a text without one,
// or with one that does not parse, is given back unchanged.
QString withoutClixml(const QString &standardError);

} // namespace vexo
