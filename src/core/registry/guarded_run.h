#pragma once

#include "core/registry/async_value.h"

#include <qcoro/qcorotask.h>

#include <exception>
#include <utility>

namespace vexo {

// Runs an asynchronous operation and turns its outcome into an async state: data with the
// result, or error with whatever failed. Never fails itself.
template <class T>
QCoro::Task<AsyncValue<T>> guardedRun(QCoro::Task<T> operation)
{
    std::exception_ptr failure;
    try {
        co_return AsyncValue<T>::data(co_await std::move(operation));
    } catch (...) {
        failure = std::current_exception();
    }
    co_return AsyncValue<T>::error(failure);
}

} // namespace vexo
