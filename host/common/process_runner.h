#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace vexo::host {

struct ProcessOutput {
    bool started = false;
    bool crashed = false;
    int exitCode = -1;
    QByteArray standardOutput;
    QByteArray standardError;
    QString startError; // why it could not be started

    bool succeeded() const { return started && !crashed && exitCode == 0; }
    // The error text to hand on: standard error, or why the program did not start or run.
    QString failureText() const;
};

// Runs a program directly (never through a shell) and waits for it. `input` goes to its
// standard input, which is closed afterwards. With `outputFile` set, both output streams are
// appended to that file instead of being captured, so that a program that leaves a daemon
// behind does not keep our pipes open.
ProcessOutput runProgram(const QString &program, const QStringList &arguments,
                         const QByteArray &input = {}, const QString &outputFile = {});

// The command line for messages: the program and its arguments, space separated.
QString commandLineText(const QString &program, const QStringList &arguments);

} // namespace vexo::host
