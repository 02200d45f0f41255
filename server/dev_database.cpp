#include "dev_database.h"

#include "address_pool.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlError>
#include <QUuid>
#include <QVariant>

namespace vexo::devserver {

namespace {
// The user_version that a writable file is brought up to. A read-only file must already carry
// exactly this value.
constexpr int schemaVersion = 2;

QString timeText(const QDateTime &time)
{
    // Every time is converted to UTC with milliseconds, so each stored text has the same width and
    // ends in the same zone marker.
    return time.toUTC().toString(Qt::ISODateWithMs);
}

QDateTime timeFrom(const QVariant &value)
{
    // Reads back what timeText wrote. Text in any other form yields an invalid QDateTime rather
    // than an error.
    return QDateTime::fromString(value.toString(), Qt::ISODateWithMs);
}

QVariant nullable(const std::optional<QString> &value)
{
    // An empty optional binds as a typed null string, so the column gets SQL NULL rather than an
    // empty text.
    return value ? QVariant(*value) : QVariant(QMetaType(QMetaType::QString));
}

AccountRecord accountFrom(const QSqlQuery &query)
{
    // Values are read by position, so positions 0 to 3 must match the column order in
    // accountByEmail's SELECT (id, email, lang, password_hash). The hash text is turned back into
    // bytes here.
    return {query.value(0).toString(), query.value(1).toString(), query.value(2).toString(),
            query.value(3).toString().toLatin1()};
}

// Positions follow nodeColumns, so the two must change together.
NodeRecord nodeFrom(const QSqlQuery &query)
{
    NodeRecord node;
    node.id = query.value(0).toString();
    node.nameZh = query.value(1).toString();
    node.nameEn = query.value(2).toString();
    node.countryCode = query.value(3).toString();
    // A NULL flag_emoji leaves flagEmoji unset, mirroring what nullable writes on insert.
    if (!query.value(4).isNull())
        node.flagEmoji = query.value(4).toString();
    node.status = query.value(5).toString();
    node.sortOrder = query.value(6).toInt();
    node.isPremium = query.value(7).toBool();
    node.publicKey = query.value(8).toString();
    node.privateKey = query.value(9).toString();
    node.endpointHost = query.value(10).toString();
    node.endpointPort = query.value(11).toInt();
    node.addressPool = query.value(12).toString();
    node.dns = query.value(13).toString();
    node.allowedIps = query.value(14).toString();
    return node;
}

// One column list is shared by insertNode, nodes and node, so the fifteen placeholders and
// nodeFrom's fifteen positions all follow the same order.
const QString nodeColumns = QStringLiteral(
    "id, name_zh, name_en, country_code, flag_emoji, status, sort_order, is_premium, public_key, private_key, "
    "endpoint_host, endpoint_port, address_pool, dns, allowed_ips");

// Positions follow deviceColumns. address_offset is last because it came with the version 2
// upgrade.
DeviceRecord deviceFrom(const QSqlQuery &query)
{
    DeviceRecord device;
    device.id = query.value(0).toString();
    device.accountId = query.value(1).toString();
    device.nodeId = query.value(2).toString();
    device.name = query.value(3).toString();
    device.platform = query.value(4).toString();
    device.publicKey = query.value(5).toString();
    device.sealedPrivateKey = query.value(6).toByteArray();
    device.address = query.value(7).toString();
    device.createdAt = timeFrom(query.value(8));
    // address_offset is a nullable column, and a NULL would read as 0 here.
    device.addressOffset = query.value(9).toLongLong();
    return device;
}

const QString deviceColumns = QStringLiteral(
    "id, account_id, node_id, name, platform, public_key, sealed_private_key, address, created_at, address_offset");

// The first schema; later versions are reached by the upgrades below, for new and old files alike.
const QStringList schema = {
    QStringLiteral("CREATE TABLE accounts ("
                   " id TEXT PRIMARY KEY,"
                   " email TEXT NOT NULL UNIQUE,"
                   " password_hash TEXT NOT NULL,"
                   " lang TEXT NOT NULL,"
                   " created_at TEXT NOT NULL)"),
    QStringLiteral("CREATE TABLE sessions ("
                   " id INTEGER PRIMARY KEY,"
                   " account_id TEXT NOT NULL REFERENCES accounts(id),"
                   " access_digest BLOB NOT NULL UNIQUE,"
                   " refresh_digest BLOB NOT NULL UNIQUE,"
                   " created_at TEXT NOT NULL,"
                   " revoked_at TEXT)"),
    QStringLiteral("CREATE TABLE nodes ("
                   " id TEXT PRIMARY KEY,"
                   " name_zh TEXT NOT NULL,"
                   " name_en TEXT NOT NULL,"
                   " country_code TEXT NOT NULL,"
                   " flag_emoji TEXT,"
                   " status TEXT NOT NULL,"
                   " sort_order INTEGER NOT NULL,"
                   " is_premium INTEGER NOT NULL,"
                   " public_key TEXT NOT NULL,"
                   " private_key TEXT NOT NULL,"
                   " endpoint_host TEXT NOT NULL,"
                   " endpoint_port INTEGER NOT NULL,"
                   " address_pool TEXT NOT NULL,"
                   " dns TEXT NOT NULL,"
                   " allowed_ips TEXT NOT NULL)"),
    QStringLiteral("CREATE TABLE devices ("
                   " id TEXT PRIMARY KEY,"
                   " account_id TEXT NOT NULL REFERENCES accounts(id),"
                   " node_id TEXT NOT NULL REFERENCES nodes(id),"
                   " name TEXT NOT NULL,"
                   " platform TEXT NOT NULL,"
                   " public_key TEXT NOT NULL,"
                   " sealed_private_key BLOB NOT NULL,"
                   " address TEXT NOT NULL,"
                   " created_at TEXT NOT NULL,"
                   " UNIQUE (node_id, public_key),"
                   " UNIQUE (node_id, address))"),
    QStringLiteral("CREATE TABLE plans ("
                   " id TEXT PRIMARY KEY,"
                   " name_zh TEXT NOT NULL,"
                   " name_en TEXT NOT NULL)"),
    QStringLiteral("CREATE TABLE subscriptions ("
                   " id TEXT PRIMARY KEY,"
                   " account_id TEXT NOT NULL UNIQUE REFERENCES accounts(id),"
                   " plan_id TEXT REFERENCES plans(id),"
                   " status TEXT NOT NULL,"
                   " expires_at TEXT NOT NULL)"),
    QStringLiteral("PRAGMA user_version = 1"),
};

// Version 2: a device's address as an offset, so that a free one is found by index, and the addresses
// of removed devices, to be handed out again.
const QStringList upgradeTo2 = {
    QStringLiteral("ALTER TABLE devices ADD COLUMN address_offset INTEGER"),
};
// These statements are applied only after fillAddressOffsets, so the unique index covers real
// offsets. user_version is set last in the same transaction as the other steps.
const QStringList upgradeTo2Indexes = {
    QStringLiteral("CREATE UNIQUE INDEX devices_node_offset ON devices (node_id, address_offset)"),
    QStringLiteral("CREATE INDEX devices_account_node ON devices (account_id, node_id)"),
    QStringLiteral("CREATE TABLE released_addresses ("
                   " node_id TEXT NOT NULL REFERENCES nodes(id),"
                   " address_offset INTEGER NOT NULL,"
                   " PRIMARY KEY (node_id, address_offset))"),
    QStringLiteral("PRAGMA user_version = 2"),
};
} // namespace

DatabaseFailure::DatabaseFailure(const QString &description)
    : std::runtime_error(description.toStdString())
{
}

DevDatabase::DevDatabase(const QString &path, Mode mode)
    : m_path(QFileInfo(path).absoluteFilePath())
    , m_connection(QStringLiteral("vexo-dev-server-%1").arg(QUuid::createUuid().toString(QUuid::WithoutBraces)))
{
    // Read-only mode never creates a file, so a missing path is an error rather than an empty
    // database.
    if (mode == Mode::ReadOnly && !QFileInfo::exists(m_path))
        throw DatabaseFailure(QStringLiteral("The database %1 does not exist").arg(m_path));
    if (mode == Mode::ReadWrite && !QFileInfo::exists(m_path)) {
        // Created here rather than by SQLite so that it is owner-only from the start; SQLite gives
        // its journal the same permissions.
        QDir().mkpath(QFileInfo(m_path).absolutePath());
        QFile file(m_path);
        // NewOnly fails instead of truncating if the file appears between the exists check and
        // this open.
        if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly, QFileDevice::ReadOwner | QFileDevice::WriteOwner))
            throw DatabaseFailure(QStringLiteral("Cannot create the database %1: %2").arg(m_path, file.errorString()));
    }

    {
        // The handle lives in its own scope so that no copy of it outlives the connection when
        // removeDatabase runs.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_connection);
        db.setDatabaseName(m_path);
        if (mode == Mode::ReadOnly)
            db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY"));
        if (!db.open()) {
            const QString reason = db.lastError().text();
            // The local handle is dropped before removeDatabase so that no live handle still
            // refers to the connection.
            db = QSqlDatabase();
            QSqlDatabase::removeDatabase(m_connection);
            throw DatabaseFailure(QStringLiteral("Cannot open the database %1: %2").arg(m_path, reason));
        }
    }

    // A failure after the connection opens must close and remove it here. A constructor that
    // throws never runs the destructor.
    try {
        QSqlQuery foreignKeys = prepare(QStringLiteral("PRAGMA foreign_keys = ON"));
        run(foreignKeys);
        QSqlQuery version = prepare(QStringLiteral("PRAGMA user_version"));
        run(version);
        // If no row comes back, the value is treated as -1, which falls to the last branch and is
        // refused.
        const int found = version.next() ? version.value(0).toInt() : -1;
        version.finish();
        // Version 0 is a fresh file: the base schema is created and then upgraded. Writable
        // version 1 takes only the upgrade. Read-only version 1 asks for one writable start.
        // Version 0 opened read-only, or version 3, is refused by the last branch.
        if (found == 0 && mode == Mode::ReadWrite) {
            createSchema();
            upgradeSchema(1);
        } else if (found >= 1 && found < schemaVersion && mode == Mode::ReadWrite) {
            upgradeSchema(found);
        } else if (found >= 1 && found < schemaVersion) {
            throw DatabaseFailure(
                QStringLiteral("%1 was made by an older version of this server; start the server on it once").arg(m_path));
        } else if (found != schemaVersion) {
            throw DatabaseFailure(
                QStringLiteral("%1 is not a database of this server (schema version %2)").arg(m_path).arg(found));
        }
    } catch (...) {
        QSqlDatabase::database(m_connection, false).close();
        QSqlDatabase::removeDatabase(m_connection);
        throw;
    }
}

DevDatabase::~DevDatabase()
{
    QSqlDatabase::database(m_connection, false).close();
    QSqlDatabase::removeDatabase(m_connection);
}

QSqlQuery DevDatabase::prepare(const QString &sql)
{
    // Uses the instance's named connection without opening it again. A statement SQLite will not
    // prepare throws instead of returning an unusable query.
    QSqlQuery query(QSqlDatabase::database(m_connection, false));
    if (!query.prepare(sql))
        throw DatabaseFailure(QStringLiteral("Database statement refused: %1").arg(query.lastError().text()));
    return query;
}

void DevDatabase::run(QSqlQuery &query)
{
    // Every execution failure becomes DatabaseFailure, including constraint violations such as a
    // duplicate email.
    if (!query.exec())
        throw DatabaseFailure(QStringLiteral("Database statement failed: %1").arg(query.lastError().text()));
}

void DevDatabase::runScript(const QStringList &statements)
{
    // Each statement is prepared and run on its own, in list order.
    for (const QString &statement : statements) {
        QSqlQuery query = prepare(statement);
        run(query);
    }
}

void DevDatabase::createSchema()
{
    transaction([&] { runScript(schema); });
}

void DevDatabase::upgradeSchema(int from)
{
    transaction([&] {
        // Order matters: the column is added, filled from the stored addresses, and only then
        // indexed, along with the new table and the version stamp.
        if (from < 2) {
            runScript(upgradeTo2);
            fillAddressOffsets();
            runScript(upgradeTo2Indexes);
        }
    });
}

void DevDatabase::fillAddressOffsets()
{
    QSqlQuery devices = prepare(QStringLiteral(
        "SELECT d.id, d.address, n.address_pool FROM devices d JOIN nodes n ON n.id = d.node_id"));
    run(devices);
    while (devices.next()) {
        const auto pool = AddressPool::parse(devices.value(2).toString());
        const auto offset = pool ? pool->offsetOf(QHostAddress(devices.value(1).toString())) : std::nullopt;
        if (!offset)
            throw DatabaseFailure(QStringLiteral("A device address in %1 lies outside its node's pool").arg(m_path));
        // A separate query is used because devices is still being iterated.
        QSqlQuery update = prepare(QStringLiteral("UPDATE devices SET address_offset = ? WHERE id = ?"));
        update.addBindValue(*offset);
        update.addBindValue(devices.value(0));
        run(update);
    }
}

void DevDatabase::begin()
{
    if (!QSqlDatabase::database(m_connection, false).transaction())
        throw DatabaseFailure(QStringLiteral("Cannot start a database transaction"));
}

void DevDatabase::commit()
{
    QSqlDatabase db = QSqlDatabase::database(m_connection, false);
    // A failed commit is rolled back before throwing, so the connection is not left inside an open
    // transaction.
    if (!db.commit()) {
        const QString reason = db.lastError().text();
        db.rollback();
        throw DatabaseFailure(QStringLiteral("Cannot commit to the database: %1").arg(reason));
    }
}

void DevDatabase::rollback()
{
    QSqlDatabase::database(m_connection, false).rollback();
}

bool DevDatabase::isEmpty()
{
    // Only accounts and nodes are counted, so a file holding only plans still counts as empty.
    QSqlQuery query = prepare(QStringLiteral(
        "SELECT (SELECT COUNT(*) FROM accounts) + (SELECT COUNT(*) FROM nodes)"));
    run(query);
    return query.next() && query.value(0).toLongLong() == 0;
}

bool DevDatabase::hasDevices()
{
    QSqlQuery query = prepare(QStringLiteral("SELECT EXISTS (SELECT 1 FROM devices)"));
    run(query);
    return query.next() && query.value(0).toBool();
}

void DevDatabase::insertAccount(const AccountRecord &account)
{
    QSqlQuery query = prepare(QStringLiteral(
        "INSERT INTO accounts (id, email, password_hash, lang, created_at) VALUES (?, ?, ?, ?, ?)"));
    query.addBindValue(account.id);
    query.addBindValue(account.email);
    // password_hash is a TEXT column, so the bytes are bound as Latin-1 text. accountFrom converts
    // them back the same way.
    query.addBindValue(QString::fromLatin1(account.passwordHash));
    query.addBindValue(account.lang);
    // created_at is always the current time, not a value taken from the record.
    query.addBindValue(timeText(QDateTime::currentDateTimeUtc()));
    run(query);
}

std::optional<AccountRecord> DevDatabase::accountByEmail(const QString &email)
{
    QSqlQuery query = prepare(QStringLiteral("SELECT id, email, lang, password_hash FROM accounts WHERE email = ?"));
    query.addBindValue(email);
    run(query);
    if (!query.next())
        return std::nullopt;
    return accountFrom(query);
}

void DevDatabase::insertSession(const QString &accountId, const QByteArray &accessDigest,
                                const QByteArray &refreshDigest)
{
    QSqlQuery query = prepare(QStringLiteral(
        "INSERT INTO sessions (account_id, access_digest, refresh_digest, created_at) VALUES (?, ?, ?, ?)"));
    query.addBindValue(accountId);
    query.addBindValue(accessDigest);
    query.addBindValue(refreshDigest);
    query.addBindValue(timeText(QDateTime::currentDateTimeUtc()));
    run(query);
}

std::optional<SessionRecord> DevDatabase::activeSession(const QByteArray &accessDigest, const QDateTime &createdAfter)
{
    // Times are stored in one fixed-width UTC form, so that they compare as texts.
    QSqlQuery query = prepare(QStringLiteral(
        "SELECT id, account_id FROM sessions WHERE access_digest = ? AND revoked_at IS NULL AND created_at > ?"));
    query.addBindValue(accessDigest);
    query.addBindValue(timeText(createdAfter));
    run(query);
    if (!query.next())
        return std::nullopt;
    return SessionRecord{query.value(0).toLongLong(), query.value(1).toString()};
}

void DevDatabase::revokeSession(qint64 sessionId)
{
    // This also runs for an unknown or already revoked id. An earlier revoked_at is overwritten
    // with the new time.
    QSqlQuery query = prepare(QStringLiteral("UPDATE sessions SET revoked_at = ? WHERE id = ?"));
    query.addBindValue(timeText(QDateTime::currentDateTimeUtc()));
    query.addBindValue(sessionId);
    run(query);
}

int DevDatabase::removeSessionsCreatedBefore(const QDateTime &cutoff)
{
    // Revoked and unrevoked sessions are deleted alike. The returned count is whatever
    // numRowsAffected reports.
    QSqlQuery query = prepare(QStringLiteral("DELETE FROM sessions WHERE created_at <= ?"));
    query.addBindValue(timeText(cutoff));
    run(query);
    return query.numRowsAffected();
}

void DevDatabase::insertNode(const NodeRecord &node)
{
    QSqlQuery query = prepare(QStringLiteral("INSERT INTO nodes (%1) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)")
                                  .arg(nodeColumns));
    query.addBindValue(node.id);
    query.addBindValue(node.nameZh);
    query.addBindValue(node.nameEn);
    query.addBindValue(node.countryCode);
    query.addBindValue(nullable(node.flagEmoji));
    query.addBindValue(node.status);
    query.addBindValue(node.sortOrder);
    // is_premium is stored as 0 or 1 in an INTEGER column, and nodeFrom reads it back with toBool.
    query.addBindValue(node.isPremium ? 1 : 0);
    query.addBindValue(node.publicKey);
    query.addBindValue(node.privateKey);
    query.addBindValue(node.endpointHost);
    query.addBindValue(node.endpointPort);
    query.addBindValue(node.addressPool);
    query.addBindValue(node.dns);
    query.addBindValue(node.allowedIps);
    run(query);
}

QList<NodeRecord> DevDatabase::nodes()
{
    // id breaks ties in sort_order, so nodes with equal sort_order come back in the same order on
    // every call.
    QSqlQuery query = prepare(QStringLiteral("SELECT %1 FROM nodes ORDER BY sort_order, id").arg(nodeColumns));
    run(query);
    QList<NodeRecord> result;
    while (query.next())
        result.append(nodeFrom(query));
    return result;
}

std::optional<NodeRecord> DevDatabase::node(const QString &id)
{
    QSqlQuery query = prepare(QStringLiteral("SELECT %1 FROM nodes WHERE id = ?").arg(nodeColumns));
    query.addBindValue(id);
    run(query);
    if (!query.next())
        return std::nullopt;
    return nodeFrom(query);
}

void DevDatabase::insertDevice(const DeviceRecord &device)
{
    QSqlQuery query = prepare(
        QStringLiteral("INSERT INTO devices (%1) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)").arg(deviceColumns));
    query.addBindValue(device.id);
    query.addBindValue(device.accountId);
    query.addBindValue(device.nodeId);
    query.addBindValue(device.name);
    query.addBindValue(device.platform);
    query.addBindValue(device.publicKey);
    query.addBindValue(device.sealedPrivateKey);
    query.addBindValue(device.address);
    query.addBindValue(timeText(device.createdAt));
    query.addBindValue(device.addressOffset);
    run(query);
}

std::optional<DeviceRecord> DevDatabase::device(const QString &id)
{
    QSqlQuery query = prepare(QStringLiteral("SELECT %1 FROM devices WHERE id = ?").arg(deviceColumns));
    query.addBindValue(id);
    run(query);
    if (!query.next())
        return std::nullopt;
    return deviceFrom(query);
}

QList<DeviceRecord> DevDatabase::devicesOfNode(const QString &nodeId)
{
    QSqlQuery query = prepare(
        QStringLiteral("SELECT %1 FROM devices WHERE node_id = ? ORDER BY created_at, id").arg(deviceColumns));
    query.addBindValue(nodeId);
    run(query);
    QList<DeviceRecord> result;
    while (query.next())
        result.append(deviceFrom(query));
    return result;
}

bool DevDatabase::publicKeyRegistered(const QString &nodeId, const QString &publicKey)
{
    // The check is per node, so the same key registered on another node gives false here.
    QSqlQuery query = prepare(
        QStringLiteral("SELECT EXISTS (SELECT 1 FROM devices WHERE node_id = ? AND public_key = ?)"));
    query.addBindValue(nodeId);
    query.addBindValue(publicKey);
    run(query);
    return query.next() && query.value(0).toBool();
}

int DevDatabase::deviceCount(const QString &accountId, const QString &nodeId)
{
    QSqlQuery query = prepare(QStringLiteral("SELECT COUNT(*) FROM devices WHERE account_id = ? AND node_id = ?"));
    query.addBindValue(accountId);
    query.addBindValue(nodeId);
    run(query);
    return query.next() ? query.value(0).toInt() : 0;
}

bool DevDatabase::removeDevice(const QString &id)
{
    bool removed = false;
    // The lookup, the release and the delete share one transaction, so an offset is listed as free
    // only once its device is gone. An unknown id writes nothing and returns false. INSERT OR
    // IGNORE tolerates an offset that is already listed.
    transaction([&] {
        const auto found = device(id);
        if (!found)
            return;
        QSqlQuery release = prepare(QStringLiteral(
            "INSERT OR IGNORE INTO released_addresses (node_id, address_offset) VALUES (?, ?)"));
        release.addBindValue(found->nodeId);
        release.addBindValue(found->addressOffset);
        run(release);
        QSqlQuery remove = prepare(QStringLiteral("DELETE FROM devices WHERE id = ?"));
        remove.addBindValue(id);
        run(remove);
        removed = true;
    });
    return removed;
}

std::optional<qint64> DevDatabase::lowestReleasedOffset(const QString &nodeId)
{
    QSqlQuery query = prepare(QStringLiteral("SELECT MIN(address_offset) FROM released_addresses WHERE node_id = ?"));
    query.addBindValue(nodeId);
    run(query);
    // MIN over no rows still returns one row holding NULL, so checking next() alone would not
    // detect an empty result.
    if (!query.next() || query.value(0).isNull())
        return std::nullopt;
    return query.value(0).toLongLong();
}

void DevDatabase::takeReleasedOffset(const QString &nodeId, qint64 offset)
{
    // Deleting an offset that is not listed removes nothing and is no error.
    QSqlQuery query = prepare(QStringLiteral("DELETE FROM released_addresses WHERE node_id = ? AND address_offset = ?"));
    query.addBindValue(nodeId);
    query.addBindValue(offset);
    run(query);
}

std::optional<qint64> DevDatabase::highestOffset(const QString &nodeId)
{
    // Looks only at current devices. Offsets of removed devices stay in released_addresses and do
    // not raise this value.
    QSqlQuery query = prepare(QStringLiteral("SELECT MAX(address_offset) FROM devices WHERE node_id = ?"));
    query.addBindValue(nodeId);
    run(query);
    if (!query.next() || query.value(0).isNull())
        return std::nullopt;
    return query.value(0).toLongLong();
}

void DevDatabase::insertPlan(const PlanRecord &plan)
{
    QSqlQuery query = prepare(QStringLiteral("INSERT INTO plans (id, name_zh, name_en) VALUES (?, ?, ?)"));
    query.addBindValue(plan.id);
    query.addBindValue(plan.nameZh);
    query.addBindValue(plan.nameEn);
    run(query);
}

void DevDatabase::insertSubscription(const QString &accountId, const SubscriptionRecord &subscription)
{
    QSqlQuery query = prepare(QStringLiteral(
        "INSERT INTO subscriptions (id, account_id, plan_id, status, expires_at) VALUES (?, ?, ?, ?, ?)"));
    query.addBindValue(subscription.id);
    query.addBindValue(accountId);
    // Without a plan, plan_id is bound as a typed NULL.
    query.addBindValue(subscription.plan ? QVariant(subscription.plan->id) : QVariant(QMetaType(QMetaType::QString)));
    query.addBindValue(subscription.status);
    query.addBindValue(timeText(subscription.expiresAt));
    run(query);
}

std::optional<SubscriptionRecord> DevDatabase::subscriptionOf(const QString &accountId)
{
    QSqlQuery query = prepare(QStringLiteral(
        "SELECT s.id, s.status, s.expires_at, p.id, p.name_zh, p.name_en"
        " FROM subscriptions s LEFT JOIN plans p ON p.id = s.plan_id WHERE s.account_id = ?"));
    query.addBindValue(accountId);
    run(query);
    if (!query.next())
        return std::nullopt;
    // Positions 0 to 2 come from the subscription, and 3 to 5 come from the joined plan.
    SubscriptionRecord subscription{query.value(0).toString(), query.value(1).toString(), timeFrom(query.value(2)),
                                    std::nullopt};
    if (!query.value(3).isNull())
        subscription.plan = PlanRecord{query.value(3).toString(), query.value(4).toString(), query.value(5).toString()};
    return subscription;
}

} // namespace vexo::devserver
