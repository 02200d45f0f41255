/*
 * Runs a program and waits for it with no timeout, collecting any start failure, crash, exit code
 * and output into ProcessOutput. failureText then picks the most telling message for HostFailure
 * texts.
 */
#include "process_runner.h"

#include <QProcess>

namespace vexo::host {

QString ProcessOutput::failureText() const
{
    // The order of preference is the start error, then trimmed standard error, then a crash, then
    // the exit code.
    if (!started)
        return startError;
    const QString text = QString::fromLocal8Bit(standardError).trimmed();
    if (!text.isEmpty())
        return text;
    if (crashed)
        return QStringLiteral("the program crashed");
    return QStringLiteral("the program ended with exit code %1").arg(exitCode);
}

ProcessOutput runProgram(const QString &program, const QStringList &arguments, const QByteArray &input,
                         const QString &outputFile)
{
    QProcess process;
    if (!outputFile.isEmpty()) {
        process.setStandardOutputFile(outputFile, QIODevice::Append);
        process.setStandardErrorFile(outputFile, QIODevice::Append);
    }
    // With no input, standard input is the null device, so a program that reads it sees end of
    // file instead of waiting.
    if (input.isEmpty())
        process.setStandardInputFile(QProcess::nullDevice());
    process.start(program, arguments);

    ProcessOutput output;
    if (!process.waitForStarted(-1)) {
        output.startError = QStringLiteral("Cannot start %1: %2")
                                .arg(commandLineText(program, arguments), process.errorString());
        return output;
    }
    output.started = true;
    if (!input.isEmpty()) {
        process.write(input);
        process.closeWriteChannel();
    }
    process.waitForFinished(-1);
    output.crashed = process.exitStatus() == QProcess::CrashExit;
    output.exitCode = process.exitCode();
    // With an output file both streams went there, so standardOutput and standardError stay empty.
    if (outputFile.isEmpty()) {
        output.standardOutput = process.readAllStandardOutput();
        output.standardError = process.readAllStandardError();
    }
    return output;
}

QString commandLineText(const QString &program, const QStringList &arguments)
{
    return (QStringList{program} + arguments).join(QLatin1Char(' '));
}

} // namespace vexo::host
