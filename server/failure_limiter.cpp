#include "failure_limiter.h"

namespace vexo::devserver {

namespace {
// Keys whose failures have all aged out are dropped now and then, so that many keys cannot fill the memory.
constexpr int sweepEvery = 1024;
} // namespace

FailureLimiter::FailureLimiter(int limit, std::chrono::seconds window)
    : m_limit(limit)
    , m_windowMs(std::chrono::duration_cast<std::chrono::milliseconds>(window).count())
{
    m_clock.start();
}

void FailureLimiter::forgetOld(std::deque<qint64> &times, qint64 now) const
{
    while (!times.empty() && times.front() <= now - m_windowMs)
        times.pop_front();
}

qint64 FailureLimiter::retryAfter(const QString &key)
{
    const auto found = m_failures.find(key);
    if (found == m_failures.end())
        return 0;
    const qint64 now = m_clock.elapsed();
    forgetOld(*found, now);
    if (static_cast<qsizetype>(found->size()) < m_limit)
        return 0;
    // Free again when enough of the oldest failures have left the window.
    const qint64 freeAt = (*found)[found->size() - static_cast<size_t>(m_limit)] + m_windowMs;
    return std::max<qint64>(1, (freeAt - now + 999) / 1000);
}

void FailureLimiter::recordFailure(const QString &key)
{
    const qint64 now = m_clock.elapsed();
    if (++m_recordsSinceSweep >= sweepEvery)
        sweep(now);
    std::deque<qint64> &times = m_failures[key];
    forgetOld(times, now);
    times.push_back(now);
    // Only the latest `limit` failures matter for the answer.
    while (static_cast<qsizetype>(times.size()) > m_limit)
        times.pop_front();
}

void FailureLimiter::clear(const QString &key)
{
    m_failures.remove(key);
}

void FailureLimiter::sweep(qint64 now)
{
    m_recordsSinceSweep = 0;
    for (auto it = m_failures.begin(); it != m_failures.end();) {
        forgetOld(*it, now);
        it = it->empty() ? m_failures.erase(it) : std::next(it);
    }
}

} // namespace vexo::devserver
