/*
 * Gives one-at-a-time access to the platform keychain through QtKeychain jobs. Every read, write
 * or removal first waits for the previous operation's turn to end. It then runs a single job under
 * a deadline and maps the job's error to a result or a StorageFailure. Turns are StoreTurn objects
 * chained through m_lastTurn. The TurnGuard that an operation holds finishes its turn when
 * destroyed, which wakes the next waiter, so operations run in the order they were called. Keys
 * are prefixed with the service name.
 */
#include "core/storage/secure_key_value_store.h"

#include "core/error/app_exception.h"
#include "core/qt/delete_later.h"

#include <qt6keychain/keychain.h>

#include <qcoro/qcorosignal.h>

namespace vexo {

void detail::StoreTurn::finish()
{
    // Finishing is idempotent, so finished is emitted at most once per turn.
    if (m_finished)
        return;
    m_finished = true;
    Q_EMIT finished();
}

// Ends its turn when it goes away, however the operation ended.
class KeychainKeyValueStore::TurnGuard {
public:
    explicit TurnGuard(std::shared_ptr<detail::StoreTurn> turn) : m_turn(std::move(turn)) {}
    // The moved-from guard is left empty, so only the guard that ends up holding the turn finishes
    // it, and returning a guard from waitForTurn does not end the turn early.
    TurnGuard(TurnGuard &&other) noexcept : m_turn(std::move(other.m_turn)) {}
    TurnGuard(const TurnGuard &) = delete;
    TurnGuard &operator=(const TurnGuard &) = delete;
    TurnGuard &operator=(TurnGuard &&) = delete;
    ~TurnGuard()
    {
        if (m_turn)
            m_turn->finish();
    }

private:
    std::shared_ptr<detail::StoreTurn> m_turn;
};

namespace {

// Starts the job and waits until it finishes or its deadline passes. The job stays alive until it
// finishes: its answer may still arrive. One past its deadline is left to finish on its own and
// deletes itself then, and the operation fails so that the line goes on.
template <class J>
QCoro::Task<void> runJob(DeleteLaterPtr<J> &job, std::chrono::milliseconds deadline, const QString &action,
                         const QString &key)
{
    // The DeleteLaterPtr owns the job, so it must not delete itself before its error is read, and
    // no fallback outside the secure store is allowed.
    job->setAutoDelete(false);
    job->setInsecureFallback(false);
    // Some failures finish the job inside start(), before anyone waits for the signal.
    bool finished = false;
    const QMetaObject::Connection early =
        QObject::connect(job.get(), &QKeychain::Job::finished, job.get(), [&finished] { finished = true; });
    job->start();
    QObject::disconnect(early);
    if (finished)
        co_return;
    // The wait comes back empty when the deadline passes without the signal.
    if (co_await qCoro(job.get(), &QKeychain::Job::finished, deadline))
        co_return;
    // Ownership moves to the job itself, which deletes itself if its late finish ever arrives.
    J *stuck = job.release();
    QObject::connect(stuck, &QKeychain::Job::finished, stuck, &QObject::deleteLater);
    throw StorageFailure(QStringLiteral("Could not %1 \"%2\" in the secure store: it did not answer within %3 seconds")
                             .arg(action, key)
                             .arg(double(deadline.count()) / 1000.0));
}

QString failureDescription(const QString &action, const QString &key, const QKeychain::Job &job)
{
    return QStringLiteral("Could not %1 \"%2\" in the secure store: %3").arg(action, key, job.errorString());
}

} // namespace

KeychainKeyValueStore::KeychainKeyValueStore(QString service, std::chrono::milliseconds jobDeadline)
    : m_service(std::move(service)), m_jobDeadline(jobDeadline)
{
}

QString KeychainKeyValueStore::targetKey(const QString &key) const
{
    // Service "svc" and key "token" become "svc/token".
    return m_service + QLatin1Char('/') + key;
}

std::shared_ptr<KeychainKeyValueStore> KeychainKeyValueStore::shared()
{
    // A function-local static, so every caller shares one store and its queue of turns.
    static const auto store = std::make_shared<KeychainKeyValueStore>();
    return store;
}

QCoro::Task<KeychainKeyValueStore::TurnGuard> KeychainKeyValueStore::waitForTurn()
{
    // The new turn is installed before any waiting, so a later caller queues behind this one and
    // not behind the previous one.
    std::shared_ptr<detail::StoreTurn> previous = std::exchange(m_lastTurn, std::make_shared<detail::StoreTurn>());
    TurnGuard mine(m_lastTurn);
    // With no earlier turn, or one already finished, the operation proceeds at once.
    if (previous && !previous->isFinished())
        co_await qCoro(previous.get(), &detail::StoreTurn::finished);
    co_return mine;
}

QCoro::Task<std::optional<QString>> KeychainKeyValueStore::read(QString key)
{
    // The turn is held through the whole job and released when the guard is destroyed, on return
    // or on a throw.
    const TurnGuard turn = co_await waitForTurn();
    DeleteLaterPtr<QKeychain::ReadPasswordJob> job(new QKeychain::ReadPasswordJob(m_service));
    job->setKey(targetKey(key));
    co_await runJob(job, m_jobDeadline, QStringLiteral("read"), key);
    switch (job->error()) {
    case QKeychain::NoError:
        co_return job->textData();
    case QKeychain::EntryNotFound:
        // An absent entry is a normal empty result, not a failure.
        co_return std::nullopt;
    default:
        throw StorageFailure(failureDescription(QStringLiteral("read"), key, *job));
    }
}

QCoro::Task<void> KeychainKeyValueStore::write(QString key, QString value)
{
    const TurnGuard turn = co_await waitForTurn();
    DeleteLaterPtr<QKeychain::WritePasswordJob> job(new QKeychain::WritePasswordJob(m_service));
    job->setKey(targetKey(key));
    job->setTextData(value);
    co_await runJob(job, m_jobDeadline, QStringLiteral("write"), key);
    if (job->error() != QKeychain::NoError)
        throw StorageFailure(failureDescription(QStringLiteral("write"), key, *job));
}

QCoro::Task<void> KeychainKeyValueStore::remove(QString key)
{
    const TurnGuard turn = co_await waitForTurn();
    DeleteLaterPtr<QKeychain::DeletePasswordJob> job(new QKeychain::DeletePasswordJob(m_service));
    job->setKey(targetKey(key));
    co_await runJob(job, m_jobDeadline, QStringLiteral("delete"), key);
    // Removing a key that does not exist counts as success.
    if (job->error() != QKeychain::NoError && job->error() != QKeychain::EntryNotFound)
        throw StorageFailure(failureDescription(QStringLiteral("delete"), key, *job));
}

} // namespace vexo
