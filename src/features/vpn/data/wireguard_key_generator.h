#pragma once

#include <QString>

#include <qcoro/qcorotask.h>

namespace vexo {

// A WireGuard key pair as WireGuard writes keys: standard Base64 of 32 bytes (44 characters).
struct WireGuardKeyPair {
    QString clientPrivateKey;
    QString clientPublicKey;
};

class WireGuardKeyGenerator {
public:
    virtual ~WireGuardKeyGenerator() = default;
    virtual QCoro::Task<WireGuardKeyPair> generate() = 0;
};

// X25519 keys from the system's secure random source.
class CryptographyWireGuardKeyGenerator : public WireGuardKeyGenerator {
public:
    CryptographyWireGuardKeyGenerator();
    QCoro::Task<WireGuardKeyPair> generate() override;

    // The pair for the given 32 random bytes (clamped here); public for known-answer tests.
    static WireGuardKeyPair fromRandomBytes(const QByteArray &random);
};

} // namespace vexo
