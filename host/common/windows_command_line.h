#pragma once

#include <QString>
#include <QStringList>

namespace vexo::host {

// How a Windows program splits its command line into arguments (the C run-time's rules).
QStringList splitWindowsCommandLine(const QString &line);

} // namespace vexo::host
