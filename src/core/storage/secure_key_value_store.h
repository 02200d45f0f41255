#pragma once

#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <memory>
#include <optional>

namespace vexo {

// Texts under text keys, kept by the platform's secure store (encrypted at rest, per user).
// Failures raise StorageFailure; their texts never contain a stored value.
class SecureKeyValueStore {
public:
    virtual ~SecureKeyValueStore() = default;
    // None when the key holds nothing.
    virtual QCoro::Task<std::optional<QString>> read(QString key) = 0;
    virtual QCoro::Task<void> write(QString key, QString value) = 0;
    // Deleting a key that holds nothing is no failure.
    virtual QCoro::Task<void> remove(QString key) = 0;
};

namespace detail {
// One place in a line of operations: finished once its operation has ended.
class StoreTurn : public QObject {
    Q_OBJECT
public:
    bool isFinished() const { return m_finished; }
    void finish();

Q_SIGNALS:
    void finished();

private:
    bool m_finished = false;
};
} // namespace detail

// The secure store on the system keychain (Credential Manager on Windows, the Secret Service on
// Linux). Operations run one at a time in the order they were issued, each as a whole, so that
// overlapping operations on different keys all take effect; one that does not finish within its
// deadline fails as a storage failure and the next one goes on. There is never a plain-text
// fallback.
class KeychainKeyValueStore final : public SecureKeyValueStore {
public:
    static inline const QString defaultService = QStringLiteral("VEXO VPN");
    static constexpr std::chrono::milliseconds defaultJobDeadline{10000};

    explicit KeychainKeyValueStore(QString service = defaultService, std::chrono::milliseconds jobDeadline = defaultJobDeadline);

    // The store of this application and user. Everything that keeps secrets shares it, so that
    // all operations go through one line.
    static std::shared_ptr<KeychainKeyValueStore> shared();

    const QString &service() const { return m_service; }
    // The key handed to the keychain: the application's name and our key. Credential Manager
    // knows no service and takes this alone as the credential's name, so that our
    // "access_token" is never another program's.
    QString targetKey(const QString &key) const;

    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<void> write(QString key, QString value) override;
    QCoro::Task<void> remove(QString key) override;

private:
    class TurnGuard;
    QCoro::Task<TurnGuard> waitForTurn();

    QString m_service;
    std::chrono::milliseconds m_jobDeadline;
    std::shared_ptr<detail::StoreTurn> m_lastTurn;
};

} // namespace vexo
