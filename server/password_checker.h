#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QThreadPool>

#include <deque>
#include <functional>
#include <optional>

namespace vexo::devserver {

// Checks passwords against their argon2id hashes on worker threads, a few at a time and in order of arrival,
// so that the event loop goes on serving other requests while a check runs.
class PasswordChecker {
public:
    // Runs on this thread when the check's turn comes: the hash to check against, or none to skip the check.
    using Start = std::function<std::optional<QByteArray>()>;
    // Runs on this thread with the outcome of the check.
    using Done = std::function<void(bool matches)>;

    explicit PasswordChecker(int parallel);
    // Waits for the checks that are running; their outcomes are dropped.
    ~PasswordChecker();
    PasswordChecker(const PasswordChecker &) = delete;
    PasswordChecker &operator=(const PasswordChecker &) = delete;

    void check(Start start, QString password, Done done);

private:
    struct Job {
        Start start;
        QString password;
        Done done;
    };

    void startWaiting();
    void finished(const Done &done, bool matches);

    int m_parallel;
    int m_running = 0;
    std::deque<Job> m_waiting;
    QObject m_context; // receives the outcomes on this thread
    QThreadPool m_pool; // last, so it is waited for before anything else goes away
};

} // namespace vexo::devserver
