/*
 * Runs password checks on the thread pool, at most m_parallel at once and in arrival order. A
 * job's start runs on the calling thread when its turn comes, verification runs on a worker, and
 * finished, queued back through m_context, frees the slot and starts the next job.
 */
#include "password_checker.h"

#include "dev_crypto.h"

namespace vexo::devserver {

PasswordChecker::PasswordChecker(int parallel)
    : m_parallel(std::max(1, parallel))
{
    m_pool.setMaxThreadCount(m_parallel);
}

PasswordChecker::~PasswordChecker()
{
    m_pool.waitForDone();
}

void PasswordChecker::check(Start start, QString password, Done done)
{
    m_waiting.push_back({std::move(start), std::move(password), std::move(done)});
    startWaiting();
}

void PasswordChecker::startWaiting()
{
    while (m_running < m_parallel && !m_waiting.empty()) {
        Job job = std::move(m_waiting.front());
        m_waiting.pop_front();
        const std::optional<QByteArray> hash = job.start();
        // A skipped job never takes a slot, so the loop goes straight on to the next one.
        if (!hash)
            continue;
        ++m_running;
        m_pool.start([this, hash = *hash, password = std::move(job.password), done = std::move(job.done)] {
            const bool matches = crypto::verifyPassword(hash, password);
            QMetaObject::invokeMethod(
                &m_context, [this, done, matches] { finished(done, matches); }, Qt::QueuedConnection);
        });
    }
}

void PasswordChecker::finished(const Done &done, bool matches)
{
    --m_running;
    done(matches);
    startWaiting();
}

} // namespace vexo::devserver
