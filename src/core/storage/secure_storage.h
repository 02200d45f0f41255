#pragma once

#include "core/storage/secure_key_value_store.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

namespace vexo {

// The session's tokens.
class TokenStorage {
public:
    virtual ~TokenStorage() = default;
    virtual QCoro::Task<std::optional<QString>> readAccessToken() = 0;
    virtual QCoro::Task<std::optional<QString>> readRefreshToken() = 0;
    // Completes when both writes have completed.
    virtual QCoro::Task<void> saveTokens(QString accessToken, QString refreshToken) = 0;
    // Completes when both deletions have completed.
    virtual QCoro::Task<void> clearTokens() = 0;
};

class SecureTokenStorage final : public TokenStorage {
public:
    static inline const QString accessTokenKey = QStringLiteral("access_token");
    static inline const QString refreshTokenKey = QStringLiteral("refresh_token");

    explicit SecureTokenStorage(std::shared_ptr<SecureKeyValueStore> store = KeychainKeyValueStore::shared());

    QCoro::Task<std::optional<QString>> readAccessToken() override;
    QCoro::Task<std::optional<QString>> readRefreshToken() override;
    QCoro::Task<void> saveTokens(QString accessToken, QString refreshToken) override;
    QCoro::Task<void> clearTokens() override;

private:
    std::shared_ptr<SecureKeyValueStore> m_store;
};

// One device registration for one node, with the device's WireGuard key pair.
struct StoredVpnDevice {
    QString nodeId;
    QString deviceId;
    QString clientPublicKey;
    QString clientPrivateKey;

    StoredVpnDevice copyWith(std::optional<QString> nodeId = std::nullopt, std::optional<QString> deviceId = std::nullopt,
                             std::optional<QString> clientPublicKey = std::nullopt,
                             std::optional<QString> clientPrivateKey = std::nullopt) const;

    // The stored form: "node_id", "device_id", "client_public_key", "client_private_key".
    QJsonObject toJson() const;
    // The same as compact JSON text with the members in that order.
    QByteArray toJsonText() const;
    // Each of the four members must be present and a text; raises TypeConversionError otherwise.
    static StoredVpnDevice fromJson(const QJsonObject &object);
};

class VpnDeviceStorage {
public:
    virtual ~VpnDeviceStorage() = default;
    virtual QCoro::Task<std::optional<StoredVpnDevice>> readDevice(QString nodeId) = 0;
    // Replaces what was stored for the device's node.
    virtual QCoro::Task<void> saveDevice(StoredVpnDevice device) = 0;
};

class SecureVpnDeviceStorage final : public VpnDeviceStorage {
public:
    explicit SecureVpnDeviceStorage(std::shared_ptr<SecureKeyValueStore> store = KeychainKeyValueStore::shared());

    // A record that is not JSON, not an object or lacks a member raises TypeConversionError and
    // stays in the store. An empty value counts as no record.
    QCoro::Task<std::optional<StoredVpnDevice>> readDevice(QString nodeId) override;
    QCoro::Task<void> saveDevice(StoredVpnDevice device) override;

private:
    // "vpn_device_" followed by the node id as it is.
    static QString _key(const QString &nodeId);

    std::shared_ptr<SecureKeyValueStore> m_store;
};

} // namespace vexo
