#pragma once

// The platform facilities the client needs before anything else runs: the secure key-value
// store, the preferences store and the per-user folders. Each registration is tried on its own;
// a failure is written to the debug output and the next one is tried. A facility that failed
// fails again, with its own error, when it is first used.

#include <QString>

#include <functional>
#include <vector>

namespace vexo {

struct PlatformRegistration {
    QString name;
    std::function<void()> run;
};

const std::vector<PlatformRegistration> &defaultPlatformRegistrations();

// Runs each registration; returns the names of those that failed.
QStringList registerPlatformFacilities(const std::vector<PlatformRegistration> &registrations);

} // namespace vexo
