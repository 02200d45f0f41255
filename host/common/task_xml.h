#pragma once

#include "host_state.h"

#include <QString>

namespace vexo::host {

// A scheduled task as the installer registers it: one Task Scheduler XML file from
// packaging/windows. The host refuses a definition that Windows would run differently from what
// the client relies on: a principal other than SYSTEM, a condition that can keep a start on demand
// from starting (batteries, idle, network, demand start off, disabled), no execution time limit or
// one of 30 s or more, an instances policy it does not know, no security descriptor for the
// installing user, or anything but one program to run.
struct TaskXmlPlacement {
    QString programDirectory; // where the action's program is found here, by its file name
    QString windowsConfigPath; // an action argument naming this file ...
    QString configPath;        // ... names this one here
};

TaskDefinition readTaskXml(const QString &path, const TaskXmlPlacement &placement); // HostFailure

// "PT20S", "PT1M30S", "P1D": milliseconds; HostFailure for anything else.
qint64 parseXmlDuration(const QString &text);

} // namespace vexo::host
