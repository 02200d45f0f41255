#pragma once

#include "host_state.h"

#include <QString>

namespace vexo::host {

// Runs a -Command text of the small part of PowerShell that this host knows: statements
// separated by ";" or line breaks; single-quoted strings (two quotes stand for one); numbers;
// variables with assignment and property access; @(...) and comma lists; "exit"; and the
// commands Get-ScheduledTask, Get-ScheduledTaskInfo and Start-Process. Writes the output and
// errors as PowerShell would and gives the process exit code: the value of "exit", otherwise
// 1 when the last statement failed and 0 when it did not. A text that does not parse runs
// nothing and gives 1.
int runPowerShellCommand(const HostState &state, const QString &command);

} // namespace vexo::host
