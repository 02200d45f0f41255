/*
 * Lets tests reach WindowsVpnPlatform's private operations through a probe that forwards each
 * call, and drives coroutine tasks to their end from plain synchronous test code. run wraps a task
 * in collect, which stores its value or exception in a shared Outcome and quits a nested
 * QEventLoop. run then returns the value, rethrows the failure, or throws when the time limit
 * passes first. failureOf builds on run to turn a task's exception into a value a test can
 * inspect.
 */
#pragma once

// Helpers shared by the tunnel platform tests.

#include "features/vpn/platform/vpn_windows.h"

#include <QEventLoop>
#include <QtGlobal>
#include <QTimer>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>

namespace vexo {

// Reaches the private operations of the platform for their own tests.
class WindowsVpnPlatformProbe {
public:
    explicit WindowsVpnPlatformProbe(std::shared_ptr<WindowsVpnPlatform> platform) : m_platform(std::move(platform)) {}

    QCoro::Task<CommandResult> defaultRun(QString executable, QStringList arguments)
    {
        return m_platform->_defaultRun(std::move(executable), std::move(arguments));
    }
    static QString escapePowerShell(const QString &text) { return WindowsVpnPlatform::_escapePowerShell(text); }
    QCoro::Task<CommandResult> runScheduledTaskAndWait(QString taskName)
    {
        return m_platform->_runScheduledTaskAndWait(std::move(taskName));
    }
    QCoro::Task<CommandResult> runWireGuard(QStringList arguments) { return m_platform->_runWireGuard(std::move(arguments)); }
    QCoro::Task<CommandResult> runHelper(QStringList arguments) { return m_platform->_runHelper(std::move(arguments)); }
    QCoro::Task<bool> hasHelper() { return m_platform->_hasHelper(); }
    QString bundledHelperExecutable() const { return m_platform->_bundledHelperExecutable(); }
    QString effectiveHelperExecutable() const { return m_platform->_bundledHelperExecutable(); }
    QString configFile() const { return m_platform->_configFile(); }
    static QString defaultWireGuardExecutable() { return WindowsVpnPlatform::_defaultWireGuardExecutable(); }
    static QString defaultScheduledTaskConfigPath() { return WindowsVpnPlatform::_defaultScheduledTaskConfigPath(); }

private:
    std::shared_ptr<WindowsVpnPlatform> m_platform;
};

namespace test {

template <class T>
struct Outcome {
    bool done = false;
    std::exception_ptr failure;
    // A void task has no value to hold, so a bool marks completion; otherwise std::optional holds
    // the result, which then need not be default-constructible.
    std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> value{};
    QEventLoop *loop = nullptr;
};

template <class T>
QCoro::Task<> collect(QCoro::Task<T> task, std::shared_ptr<Outcome<T>> outcome)
{
    try {
        if constexpr (std::is_void_v<T>) {
            co_await task;
            outcome->value = true;
        } else {
            outcome->value = co_await task;
        }
    } catch (...) {
        outcome->failure = std::current_exception();
    }
    // done is set before quitting, so run sees the task as finished when it wakes; loop is null
    // when the task ends before run enters its loop or after run has given up.
    outcome->done = true;
    if (outcome->loop)
        outcome->loop->quit();
}

// Runs a task to its end on a nested event loop and gives its result or raises its failure
// (which ends the test program; the failure's text is logged first).
template <class T>
T run(QCoro::Task<T> task, std::chrono::milliseconds limit = std::chrono::seconds(30), bool logFailure = true)
{
    auto outcome = std::make_shared<Outcome<T>>();
    QEventLoop loop;
    outcome->loop = &loop;
    // collect starts running at once and may finish without ever suspending; then done is already
    // true and neither the loop nor the timer is needed.
    auto collector = collect<T>(std::move(task), outcome);
    if (!outcome->done) {
        // At the limit the loop exits with code 1 while done stays false, which the check below
        // turns into a runtime_error.
        QTimer::singleShot(limit, &loop, [&loop] { loop.exit(1); });
        loop.exec();
    }
    // Cleared before loop goes out of scope, so a task that completes later does not call quit on
    // a destroyed loop.
    outcome->loop = nullptr;
    if (!outcome->done)
        throw std::runtime_error("the task did not finish in time");
    if (outcome->failure) {
        if (logFailure)
            qWarning("The task failed: %s", qPrintable(failureText(outcome->failure)));
        std::rethrow_exception(outcome->failure);
    }
    if constexpr (!std::is_void_v<T>)
        return std::move(*outcome->value);
}

// The failure a task ends with; null when it succeeds.
template <class T>
std::exception_ptr failureOf(QCoro::Task<T> task)
{
    try {
        // Logging is off because a failure is the outcome the caller asks for; a timeout also
        // lands in the catch, as a runtime_error.
        run<T>(std::move(task), std::chrono::seconds(30), false);
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

} // namespace test
} // namespace vexo
