#pragma once

// QCoro::waitFor (0.8) loses a task's failure and then waits forever. waitTask carries the
// failure back and raises it in the caller.

#include <qcoro/qcorotask.h>

#include <exception>
#include <optional>
#include <type_traits>

namespace vexo::testing {

namespace detail {
// A task cannot give an exception_ptr itself.
struct Outcome {
    std::exception_ptr failure;
};

template <class T>
QCoro::Task<Outcome> capture(QCoro::Task<T> task, std::optional<T> *result)
{
    try {
        result->emplace(co_await task);
    } catch (...) {
        co_return Outcome{std::current_exception()};
    }
    co_return Outcome{};
}

inline QCoro::Task<Outcome> capture(QCoro::Task<void> task)
{
    try {
        co_await task;
    } catch (...) {
        co_return Outcome{std::current_exception()};
    }
    co_return Outcome{};
}
} // namespace detail

template <class T>
T waitTask(QCoro::Task<T> task)
{
    if constexpr (std::is_void_v<T>) {
        if (auto outcome = QCoro::waitFor(detail::capture(std::move(task))); outcome.failure)
            std::rethrow_exception(outcome.failure);
    } else {
        std::optional<T> result;
        if (auto outcome = QCoro::waitFor(detail::capture(std::move(task), &result)); outcome.failure)
            std::rethrow_exception(outcome.failure);
        return std::move(*result);
    }
}

} // namespace vexo::testing
