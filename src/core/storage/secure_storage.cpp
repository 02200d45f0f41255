/*
 * Stores the session's two tokens and per-node VPN device records through a SecureKeyValueStore
 * handed in at construction. The token pair is written or removed as two operations started
 * together and joined by awaitBoth, so the caller waits for both and sees at most one failure. A
 * device record is saved as compact JSON under a key made from its node id. On reading it is
 * parsed, checked to be an object and rebuilt member by member, and failures are raised as
 * TypeConversionError.
 */
#include "core/storage/secure_storage.h"

#include "core/json/json_text.h"
#include "core/json/json_members.h"
#include "core/error/app_exception.h"

#include <exception>

namespace vexo {

namespace {

// Awaits both operations, which are already under way; fails with the first failure once both
// have ended.
QCoro::Task<void> awaitBoth(QCoro::Task<void> first, QCoro::Task<void> second)
{
    // Holds the first failure while the second operation is still awaited, so neither is left
    // running unobserved. If both fail, the first one's failure is raised and the second's is
    // dropped; if only the second fails, its failure is raised.
    std::exception_ptr failure;
    try {
        co_await std::move(first);
    } catch (...) {
        failure = std::current_exception();
    }
    try {
        co_await std::move(second);
    } catch (...) {
        if (!failure)
            failure = std::current_exception();
    }
    if (failure)
        std::rethrow_exception(failure);
}

} // namespace

SecureTokenStorage::SecureTokenStorage(std::shared_ptr<SecureKeyValueStore> store) : m_store(std::move(store)) {}

QCoro::Task<std::optional<QString>> SecureTokenStorage::readAccessToken()
{
    return m_store->read(accessTokenKey);
}

QCoro::Task<std::optional<QString>> SecureTokenStorage::readRefreshToken()
{
    return m_store->read(refreshTokenKey);
}

QCoro::Task<void> SecureTokenStorage::saveTokens(QString accessToken, QString refreshToken)
{
    // Both writes start before either is awaited.
    QCoro::Task<void> first = m_store->write(accessTokenKey, std::move(accessToken));
    QCoro::Task<void> second = m_store->write(refreshTokenKey, std::move(refreshToken));
    // With the keychain store, which runs operations in the order they were issued, the access
    // token is written before the refresh token.
    return awaitBoth(std::move(first), std::move(second));
}

QCoro::Task<void> SecureTokenStorage::clearTokens()
{
    QCoro::Task<void> first = m_store->remove(accessTokenKey);
    QCoro::Task<void> second = m_store->remove(refreshTokenKey);
    return awaitBoth(std::move(first), std::move(second));
}

// ---------------------------------------------------------------------------------------------

StoredVpnDevice StoredVpnDevice::copyWith(std::optional<QString> newNodeId, std::optional<QString> newDeviceId,
                                          std::optional<QString> newPublicKey, std::optional<QString> newPrivateKey) const
{
    // Each argument left empty keeps this record's value: copyWith(std::nullopt,
    // QStringLiteral("d2")) changes only the device id.
    return {newNodeId.value_or(nodeId), newDeviceId.value_or(deviceId), newPublicKey.value_or(clientPublicKey),
            newPrivateKey.value_or(clientPrivateKey)};
}

namespace {
OrderedJsonObject storedForm(const StoredVpnDevice &device)
{
    // Both toJson and toJsonText are built from this one list, so the object and the text always
    // carry the same four members.
    return {
        {QStringLiteral("node_id"), device.nodeId},
        {QStringLiteral("device_id"), device.deviceId},
        {QStringLiteral("client_public_key"), device.clientPublicKey},
        {QStringLiteral("client_private_key"), device.clientPrivateKey},
    };
}
} // namespace

QJsonObject StoredVpnDevice::toJson() const
{
    return storedForm(*this).toObject();
}

QByteArray StoredVpnDevice::toJsonText() const
{
    return storedForm(*this).toCompactJson();
}

StoredVpnDevice StoredVpnDevice::fromJson(const QJsonObject &object)
{
    StoredVpnDevice device;
    device.nodeId = json::requiredString(object, QStringLiteral("node_id"));
    device.deviceId = json::requiredString(object, QStringLiteral("device_id"));
    device.clientPublicKey = json::requiredString(object, QStringLiteral("client_public_key"));
    device.clientPrivateKey = json::requiredString(object, QStringLiteral("client_private_key"));
    return device;
}

// ---------------------------------------------------------------------------------------------

SecureVpnDeviceStorage::SecureVpnDeviceStorage(std::shared_ptr<SecureKeyValueStore> store) : m_store(std::move(store)) {}

QString SecureVpnDeviceStorage::_key(const QString &nodeId)
{
    return QStringLiteral("vpn_device_") + nodeId;
}

QCoro::Task<std::optional<StoredVpnDevice>> SecureVpnDeviceStorage::readDevice(QString nodeId)
{
    const std::optional<QString> value = co_await m_store->read(_key(nodeId));
    if (!value || value->isEmpty())
        co_return std::nullopt;
    // The failure texts name the node but never quote the record: it holds the private key.
    QString parseError;
    // The text is parsed as UTF-8, the same encoding saveDevice stores it in.
    const std::optional<QJsonValue> decoded = parseJson(value->toUtf8(), &parseError);
    if (!decoded) {
        throw TypeConversionError(
            QStringLiteral("The stored device record of node \"%1\" is not valid JSON: %2").arg(nodeId, parseError));
    }
    if (!decoded->isObject()) {
        throw TypeConversionError(QStringLiteral("The stored device record of node \"%1\" must be an object, but is %2")
                                      .arg(nodeId, json::kindOf(*decoded)));
    }
    co_return StoredVpnDevice::fromJson(decoded->toObject());
}

QCoro::Task<void> SecureVpnDeviceStorage::saveDevice(StoredVpnDevice device)
{
    // The key depends only on nodeId, so saving a device for node "n1" overwrites whatever was
    // under "vpn_device_n1", including a record that failed to parse.
    return m_store->write(_key(device.nodeId), QString::fromUtf8(device.toJsonText()));
}

} // namespace vexo
