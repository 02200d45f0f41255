/*
 * Entry point and output helpers shared by the host programs, turning a HostFailure into a message
 * and exit code.
 */
#include "program.h"

#include "host_failure.h"
#include "host_state.h"

#include <QCoreApplication>

#include <cstdio>

namespace vexo::host {

void writeOut(const QString &text)
{
    std::fputs(text.toLocal8Bit().constData(), stdout);
    std::fflush(stdout);
}

void writeErr(const QString &text)
{
    std::fputs(text.toLocal8Bit().constData(), stderr);
    std::fflush(stderr);
}

int runHostProgram(int argc, char **argv, const std::function<int(const QStringList &)> &body)
{
    QCoreApplication app(argc, argv);
    try {
        // Only HostFailure is caught; any other exception passes out of runHostProgram.
        return body(app.arguments().mid(1));
    } catch (const HostFailure &failure) {
        writeErr(failure.message() + QLatin1Char('\n'));
        return kFailureExitCode;
    }
}

} // namespace vexo::host
