#pragma once

#include <QByteArray>
#include <QString>

#include <optional>
#include <stdexcept>

namespace vexo::devserver {

// A failure of the server's own key material or of libsodium itself.
class CryptoFailure : public std::runtime_error {
public:
    explicit CryptoFailure(const QString &description);
};

namespace crypto {

// Must run once before any other function here.
void initialize();

// argon2id in libsodium's self-describing string form (salt and limits included).
QByteArray hashPassword(const QString &password);
bool verifyPassword(const QByteArray &hash, const QString &password);

// A fresh bearer token: 32 random bytes, URL-safe Base64 without padding.
QString newToken();
// What the database keeps of a token: its SHA-256, so a leaked database yields no usable token.
QByteArray tokenDigest(const QString &token);

// WireGuard key text: standard Base64 of 32 bytes, 44 characters. Anything else is refused.
std::optional<QByteArray> decodeKey(const QString &text);
QString encodeKey(const QByteArray &key);
// X25519 public key of a private key (both 32 bytes).
QByteArray publicKeyOf(const QByteArray &privateKey);

} // namespace crypto

// Seals the device private keys at rest with a key kept in its own owner-only file.
// Each sealed value is bound to the row it belongs to, so values cannot be swapped between rows.
class SealingKey {
public:
    // Reads the key file, or creates it when it does not exist and mayCreate is true.
    static SealingKey loadOrCreate(const QString &path, bool mayCreate);

    SealingKey(const SealingKey &) = delete;
    SealingKey &operator=(const SealingKey &) = delete;
    SealingKey(SealingKey &&other) noexcept;
    SealingKey &operator=(SealingKey &&) = delete;
    ~SealingKey();

    QByteArray seal(const QByteArray &plain, const QByteArray &boundTo) const;
    std::optional<QByteArray> open(const QByteArray &sealed, const QByteArray &boundTo) const;

private:
    explicit SealingKey(QByteArray key);
    QByteArray m_key;
};

} // namespace vexo::devserver
