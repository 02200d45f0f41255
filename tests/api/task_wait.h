/*
 * Wraps the task in a void coroutine that records its value or exception and sets a flag, then
 * runs a local QEventLoop until that wrapper calls quit(). The wrapper gets pointers to this
 * function's locals, which stay alive because the function does not return before the wrapper has
 * finished.
 */
#pragma once

// Waits for a task in a nested event loop and hands back its result or rethrows its failure.
// (QCoro::waitFor never returns when the task fails.)

#include <QEventLoop>

#include <qcoro/qcorotask.h>

#include <exception>
#include <optional>
#include <type_traits>

template <class T>
T waitForTask(QCoro::Task<T> task)
{
    QEventLoop loop;
    bool done = false;
    std::exception_ptr failure;
    if constexpr (std::is_void_v<T>) {
        auto running = [](QCoro::Task<T> work, std::exception_ptr *failed, bool *finished, QEventLoop *events) -> QCoro::Task<void> {
            try {
                co_await std::move(work);
            } catch (...) {
                *failed = std::current_exception();
            }
            *finished = true;
            events->quit();
        }(std::move(task), &failure, &done, &loop);
        // The wrapper starts at once and may already be done here; its quit() then came before
        // exec(), and exec() would block forever, so the flag skips the loop.
        if (!done)
            loop.exec();
        if (failure)
            std::rethrow_exception(failure);
    } else {
        std::optional<T> result;
        auto running = [](QCoro::Task<T> work, std::optional<T> *value, std::exception_ptr *failed, bool *finished,
                          QEventLoop *events) -> QCoro::Task<void> {
            try {
                value->emplace(co_await std::move(work));
            } catch (...) {
                *failed = std::current_exception();
            }
            *finished = true;
            events->quit();
        }(std::move(task), &result, &failure, &done, &loop);
        if (!done)
            loop.exec();
        if (failure)
            std::rethrow_exception(failure);
        // The result is set before the flag whenever the inner task succeeds, so it holds a value
        // when no failure was caught.
        return std::move(*result);
    }
}
