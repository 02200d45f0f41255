#pragma once

#include <exception>
#include <type_traits>
#include <optional>
#include <utility>

namespace vexo {

// Equality as the registry sees it: values with == compare by it (a shared_ptr to a record
// compares by identity), anything without == is never equal to another value.
template <class T>
bool sameValue(const T &a, const T &b)
{
    if constexpr (requires { static_cast<bool>(a == b); })
        return a == b;
    else
        return false;
}

// The state of something that loads asynchronously: loading, data or error. Each case has a
// loading marker, a value and an error that may be present or not:
//   loading: marker present; the previous value (marked as reloading) and error, if any
//   data:    value present, nothing else
//   error:   error present; the previous value, if any
template <class T>
class AsyncValue {
public:
    enum class Case { Loading, Data, Error };

    // A fresh loading state.
    AsyncValue() : AsyncValue(Case::Loading, std::nullopt, false, nullptr) {}

    static AsyncValue loading() { return AsyncValue(Case::Loading, std::nullopt, false, nullptr); }
    static AsyncValue data(T value) { return AsyncValue(Case::Data, std::move(value), false, nullptr); }
    static AsyncValue error(std::exception_ptr failure)
    {
        return AsyncValue(Case::Error, std::nullopt, false, std::move(failure));
    }

    Case whichCase() const { return m_case; }
    bool isLoading() const { return m_case == Case::Loading; }
    bool isData() const { return m_case == Case::Data; }
    bool isError() const { return m_case == Case::Error; }
    bool hasError() const { return static_cast<bool>(m_error); }
    bool hasValue() const { return m_value.has_value(); }
    // A loading state that carries the value of an earlier load.
    bool isReloading() const { return m_reloading; }

    // The value part, whatever the case.
    const std::optional<T> &value() const { return m_value; }
    // The data: present only in the data case, even when other cases carry a previous value.
    std::optional<T> dataValue() const { return isData() ? m_value : std::nullopt; }
    const std::exception_ptr &error() const { return m_error; }

    // The state that results from setting this state over `previous`.
    AsyncValue carryingOver(const AsyncValue &previous) const
    {
        switch (m_case) {
        case Case::Loading: {
            const bool reloading = previous.m_value.has_value();
            return AsyncValue(Case::Loading, previous.m_value, reloading, previous.m_error);
        }
        case Case::Error:
            return AsyncValue(Case::Error, previous.m_value, false, m_error);
        case Case::Data:
            break;
        }
        return *this;
    }

    // Loading again while a retry of a failed load is pending: keeps the value, shows the failure.
    AsyncValue retrying(std::exception_ptr failure) const
    {
        return AsyncValue(Case::Loading, m_value, m_value.has_value(), std::move(failure));
    }

    template <class OnData, class OnError, class OnLoading>
    auto when(OnData onData, OnError onError, OnLoading onLoading) const
    {
        switch (m_case) {
        case Case::Data:
            return onData(*m_value);
        case Case::Error:
            return onError(m_error);
        case Case::Loading:
            break;
        }
        return onLoading();
    }

    friend bool operator==(const AsyncValue &a, const AsyncValue &b)
    {
        if (a.m_case != b.m_case || a.m_reloading != b.m_reloading || a.m_error != b.m_error)
            return false;
        if (a.m_value.has_value() != b.m_value.has_value())
            return false;
        return !a.m_value || sameValue(*a.m_value, *b.m_value);
    }

private:
    AsyncValue(Case c, std::optional<T> value, bool reloading, std::exception_ptr error)
        : m_case(c), m_value(std::move(value)), m_reloading(reloading), m_error(std::move(error))
    {
    }

    Case m_case;
    std::optional<T> m_value;
    bool m_reloading;
    std::exception_ptr m_error;
};

} // namespace vexo
