/*
 * Computes the wait before each retry of a failed build and decides whether another retry is
 * allowed.
 */
#include "core/registry/retry_policy.h"

#include "core/error/app_exception.h"

#include <algorithm>

namespace vexo {

std::chrono::milliseconds RetryPolicy::delayBefore(int retry)
{
    const int doublings = std::clamp(retry, 0, 16);
    // Retry 3 waits 200 × 8 = 1600 ms; retry 6 would wait 12800 ms and is capped at 6400.
    return std::min<std::chrono::milliseconds>(firstDelay * (1LL << doublings), maxDelay);
}

bool RetryPolicy::mayRetry(const std::exception_ptr &failure, int retriesSoFar)
{
    return retriesSoFar < maxRetries && !isDefect(failure);
}

} // namespace vexo
