/*
 * Makes WireGuard key pairs with libsodium. generate draws 32 random bytes, and fromRandomBytes
 * clamps them into an X25519 private key, derives the public key from the base point and
 * Base64-encodes both. The raw key bytes are wiped once the strings are built. The constructor
 * initialises libsodium and throws if that fails, so no generator object exists without it.
 */
#include "features/vpn/data/wireguard_key_generator.h"

#include "core/error/app_exception.h"

#include <sodium.h>

#include <array>

namespace vexo {

namespace {
constexpr int keyLength = 32;
// Ties the fixed 32 to libsodium's sizes, so the arrays below match what
// crypto_scalarmult_curve25519_base reads and writes.
static_assert(crypto_scalarmult_curve25519_BYTES == keyLength);
static_assert(crypto_scalarmult_curve25519_SCALARBYTES == keyLength);
} // namespace

CryptographyWireGuardKeyGenerator::CryptographyWireGuardKeyGenerator()
{
    if (sodium_init() < 0)
        throw OperationalFailure(QStringLiteral("The cryptography library could not be initialised"));
}

WireGuardKeyPair CryptographyWireGuardKeyGenerator::fromRandomBytes(const QByteArray &random)
{
    // Any other length, empty included, throws before anything is copied into the key array.
    if (random.size() != keyLength)
        throw InvalidArgumentError(QStringLiteral("A private key needs 32 bytes"));
    std::array<unsigned char, keyLength> privateKey{};
    std::copy(random.begin(), random.end(), privateKey.begin());
    // X25519 clamping: the low three bits of the first byte are cleared, the top bit of the last
    // byte is cleared and its next bit set. For example, a last byte of 0x00 becomes 0x40 and 0xFF
    // becomes 0x7F.
    privateKey[0] &= 0xF8;
    privateKey[31] &= 0x7F;
    privateKey[31] |= 0x40;

    std::array<unsigned char, keyLength> publicKey{};
    // A non-zero return from libsodium becomes OperationalFailure instead of an unusable pair.
    if (crypto_scalarmult_curve25519_base(publicKey.data(), privateKey.data()) != 0)
        throw OperationalFailure(QStringLiteral("The public key could not be computed"));

    WireGuardKeyPair pair{
        QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(privateKey.data()), keyLength).toBase64()),
        QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(publicKey.data()), keyLength).toBase64()),
    };
    // Wipes the local private key array; the Base64 strings in the returned pair are what the
    // caller keeps.
    sodium_memzero(privateKey.data(), privateKey.size());
    return pair;
}

QCoro::Task<WireGuardKeyPair> CryptographyWireGuardKeyGenerator::generate()
{
    QByteArray random(keyLength, Qt::Uninitialized);
    // The raw random bytes are wiped once the pair has been built from them.
    randombytes_buf(random.data(), size_t(random.size()));
    WireGuardKeyPair pair = fromRandomBytes(random);
    sodium_memzero(random.data(), size_t(random.size()));
    co_return pair;
}

} // namespace vexo
