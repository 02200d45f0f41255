#pragma once

#include <QElapsedTimer>
#include <QHash>
#include <QString>

#include <chrono>
#include <deque>

namespace vexo::devserver {

// Counts failures per key (an account, an address) over a sliding window and says when a key has had enough.
class FailureLimiter {
public:
    FailureLimiter(int limit, std::chrono::seconds window);

    // Whole seconds until the key may try again; 0 when it may try now.
    qint64 retryAfter(const QString &key);
    void recordFailure(const QString &key);
    void clear(const QString &key);

private:
    void forgetOld(std::deque<qint64> &times, qint64 now) const;
    void sweep(qint64 now);

    int m_limit;
    qint64 m_windowMs;
    QElapsedTimer m_clock;
    QHash<QString, std::deque<qint64>> m_failures;
    int m_recordsSinceSweep = 0;
};

} // namespace vexo::devserver
