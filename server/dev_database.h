#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QSqlQuery>
#include <QString>

#include <optional>
#include <stdexcept>

namespace vexo::devserver {

// The database could not be opened, read or written.
class DatabaseFailure : public std::runtime_error {
public:
    explicit DatabaseFailure(const QString &description);
};

struct AccountRecord {
    QString id;
    QString email;
    QString lang;
    QByteArray passwordHash;
};

struct SessionRecord {
    qint64 id = 0;
    QString accountId;
};

struct NodeRecord {
    QString id;
    QString nameZh;
    QString nameEn;
    QString countryCode;
    std::optional<QString> flagEmoji;
    QString status;
    int sortOrder = 0;
    bool isPremium = false;
    QString publicKey;
    QString privateKey;
    QString endpointHost;
    int endpointPort = 0;
    QString addressPool;
    QString dns;
    QString allowedIps;
};

struct DeviceRecord {
    QString id;
    QString accountId;
    QString nodeId;
    QString name;
    QString platform;
    QString publicKey;
    QByteArray sealedPrivateKey;
    QString address;
    qint64 addressOffset = 0; // from the network address of the node's pool
    QDateTime createdAt;
};

struct PlanRecord {
    QString id;
    QString nameZh;
    QString nameEn;
};

struct SubscriptionRecord {
    QString id;
    QString status;
    QDateTime expiresAt;
    std::optional<PlanRecord> plan;
};

// The server's SQLite file. Every statement binds its values; none is built from input.
class DevDatabase {
public:
    enum class Mode { ReadWrite, ReadOnly };

    // Opens the file; in ReadWrite mode creates it (owner-only) and its schema when missing, and brings an
    // older schema up to date.
    DevDatabase(const QString &path, Mode mode);
    ~DevDatabase();
    DevDatabase(const DevDatabase &) = delete;
    DevDatabase &operator=(const DevDatabase &) = delete;

    const QString &path() const { return m_path; }

    // True when there are neither accounts nor nodes: the seed is due.
    bool isEmpty();
    bool hasDevices();

    // Runs `work` in one transaction: all of it is stored, or nothing.
    template<typename Work>
    void transaction(Work &&work)
    {
        begin();
        try {
            work();
        } catch (...) {
            rollback();
            throw;
        }
        commit();
    }

    void insertAccount(const AccountRecord &account);
    std::optional<AccountRecord> accountByEmail(const QString &email);

    void insertSession(const QString &accountId, const QByteArray &accessDigest, const QByteArray &refreshDigest);
    // A session that was neither signed out nor created before `createdAfter`.
    std::optional<SessionRecord> activeSession(const QByteArray &accessDigest, const QDateTime &createdAfter);
    void revokeSession(qint64 sessionId);
    // Removes the sessions created at or before `cutoff`; gives how many.
    int removeSessionsCreatedBefore(const QDateTime &cutoff);

    void insertNode(const NodeRecord &node);
    QList<NodeRecord> nodes();
    std::optional<NodeRecord> node(const QString &id);

    void insertDevice(const DeviceRecord &device);
    std::optional<DeviceRecord> device(const QString &id);
    QList<DeviceRecord> devicesOfNode(const QString &nodeId);
    bool publicKeyRegistered(const QString &nodeId, const QString &publicKey);
    int deviceCount(const QString &accountId, const QString &nodeId);
    // Removes a device and keeps its address for the next registration on its node; false when there is none.
    bool removeDevice(const QString &id);
    // Address offsets for a new device: the lowest one a removed device left, or the highest one in use.
    std::optional<qint64> lowestReleasedOffset(const QString &nodeId);
    void takeReleasedOffset(const QString &nodeId, qint64 offset);
    std::optional<qint64> highestOffset(const QString &nodeId);

    void insertPlan(const PlanRecord &plan);
    void insertSubscription(const QString &accountId, const SubscriptionRecord &subscription);
    std::optional<SubscriptionRecord> subscriptionOf(const QString &accountId);

private:
    QSqlQuery prepare(const QString &sql);
    void run(QSqlQuery &query);
    void runScript(const QStringList &statements);
    void createSchema();
    void upgradeSchema(int from);
    void fillAddressOffsets();
    void begin();
    void commit();
    void rollback();

    QString m_path;
    QString m_connection;
};

} // namespace vexo::devserver
