#pragma once

#include <chrono>
#include <exception>

namespace vexo {

// How the registry retries a failed build: 200 ms doubling up to 6400 ms, at most 10 retries
// in a row. Defects of the program are not retried.
struct RetryPolicy {
    static constexpr int maxRetries = 10;
    static constexpr std::chrono::milliseconds firstDelay{200};
    static constexpr std::chrono::milliseconds maxDelay{6400};

    // The delay before retry number `retry`, counted from 0.
    static std::chrono::milliseconds delayBefore(int retry);
    static bool mayRetry(const std::exception_ptr &failure, int retriesSoFar);
};

} // namespace vexo
