#pragma once

#include <QString>
#include <QStringList>

#include <functional>

namespace vexo::host {

void writeOut(const QString &text);
void writeErr(const QString &text);

// Sets up the application object, hands the arguments (without the program name) to `body`
// and returns its exit code; a HostFailure ends the program with its message on standard
// error and exit code 1.
int runHostProgram(int argc, char **argv, const std::function<int(const QStringList &)> &body);

} // namespace vexo::host
