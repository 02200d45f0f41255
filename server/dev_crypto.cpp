/*
 * Wraps libsodium for password hashing, bearer tokens, WireGuard key text and X25519 public-key
 * derivation. It also holds the file-backed key that seals device private keys with
 * XChaCha20-Poly1305. initialize must succeed before any of the other calls. A sealed value is a
 * random nonce followed by the ciphertext and tag. seal writes that layout with the key held in
 * SealingKey, and open reads it back with the same key.
 */
#include "dev_crypto.h"

#include <QFile>

#include <sodium.h>

namespace vexo::devserver {

CryptoFailure::CryptoFailure(const QString &description)
    : std::runtime_error(description.toStdString())
{
}

namespace {
constexpr int keyBytes = 32;
constexpr int nonceBytes = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr int tagBytes = crypto_aead_xchacha20poly1305_ietf_ABYTES;

// Adapts QByteArray storage to the unsigned-char pointers libsodium takes. The non-const overload
// goes through data(), so writes land in that array only.
const unsigned char *bytes(const QByteArray &data)
{
    return reinterpret_cast<const unsigned char *>(data.constData());
}

unsigned char *bytes(QByteArray &data)
{
    return reinterpret_cast<unsigned char *>(data.data());
}
} // namespace

namespace crypto {

void initialize()
{
    if (sodium_init() < 0)
        throw CryptoFailure(QStringLiteral("libsodium could not be initialised"));
}

QByteArray hashPassword(const QString &password)
{
    const QByteArray utf8 = password.toUtf8();
    QByteArray hash(crypto_pwhash_STRBYTES, '\0');
    if (crypto_pwhash_str(hash.data(), utf8.constData(), static_cast<unsigned long long>(utf8.size()),
                          crypto_pwhash_OPSLIMIT_INTERACTIVE, crypto_pwhash_MEMLIMIT_INTERACTIVE)
        != 0) {
        throw CryptoFailure(QStringLiteral("Out of memory while hashing a password"));
    }
    // The password string is NUL-terminated inside a larger buffer, so everything after the
    // terminator is cut off. Only the text itself is returned and stored.
    hash.truncate(static_cast<qsizetype>(qstrnlen(hash.constData(), hash.size())));
    return hash;
}

bool verifyPassword(const QByteArray &hash, const QString &password)
{
    // libsodium wants the stored string NUL-terminated; QByteArray always is.
    const QByteArray utf8 = password.toUtf8();
    // Returns false both for a wrong password and for a stored hash that libsodium cannot read,
    // and the caller cannot tell these apart.
    return crypto_pwhash_str_verify(hash.constData(), utf8.constData(),
                                    static_cast<unsigned long long>(utf8.size()))
        == 0;
}

QString newToken()
{
    // 32 random bytes become 43 URL-safe Base64 characters once the single trailing padding sign
    // is dropped.
    QByteArray random(keyBytes, '\0');
    randombytes_buf(random.data(), static_cast<size_t>(random.size()));
    return QString::fromLatin1(
        random.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

QByteArray tokenDigest(const QString &token)
{
    const QByteArray utf8 = token.toUtf8();
    QByteArray digest(crypto_hash_sha256_BYTES, '\0');
    // The token is hashed as its UTF-8 text, so a digest matches only when exactly the same
    // characters are presented.
    crypto_hash_sha256(bytes(digest), bytes(utf8), static_cast<unsigned long long>(utf8.size()));
    return digest;
}

std::optional<QByteArray> decodeKey(const QString &text)
{
    // 32 bytes encode to exactly 44 Base64 characters including one padding sign, so any other
    // length is refused before decoding.
    if (text.size() != 44)
        return std::nullopt;
    const QByteArray latin1 = text.toLatin1();
    auto decoded = QByteArray::fromBase64Encoding(latin1, QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.size() != keyBytes)
        return std::nullopt;
    // Only the canonical spelling, so one key has one text (peers are matched by their text).
    if (decoded.decoded.toBase64() != latin1)
        return std::nullopt;
    return decoded.decoded;
}

QString encodeKey(const QByteArray &key)
{
    return QString::fromLatin1(key.toBase64());
}

QByteArray publicKeyOf(const QByteArray &privateKey)
{
    if (privateKey.size() != keyBytes)
        throw CryptoFailure(QStringLiteral("A private key must be 32 bytes"));
    QByteArray publicKey(keyBytes, '\0');
    if (crypto_scalarmult_curve25519_base(bytes(publicKey), bytes(privateKey)) != 0)
        throw CryptoFailure(QStringLiteral("The private key gives no usable public key"));
    return publicKey;
}

} // namespace crypto

SealingKey::SealingKey(QByteArray key)
    : m_key(std::move(key))
{
}

SealingKey::SealingKey(SealingKey &&other) noexcept
    : m_key(std::move(other.m_key))
{
}

SealingKey::~SealingKey()
{
    // The key bytes are wiped before the memory is released. An empty array, as left behind by a
    // move, is skipped.
    if (!m_key.isEmpty())
        sodium_memzero(m_key.data(), static_cast<size_t>(m_key.size()));
}

SealingKey SealingKey::loadOrCreate(const QString &path, bool mayCreate)
{
    QFile file(path);
    if (file.exists()) {
        if (!file.open(QIODevice::ReadOnly))
            throw CryptoFailure(QStringLiteral("Cannot read the key file %1: %2").arg(path, file.errorString()));
        // Reading one byte more than a key lets an over-long file be reported as damaged instead
        // of being silently cut to size.
        QByteArray key = file.read(crypto_aead_xchacha20poly1305_ietf_KEYBYTES + 1);
        if (key.size() != crypto_aead_xchacha20poly1305_ietf_KEYBYTES)
            throw CryptoFailure(QStringLiteral("The key file %1 is damaged").arg(path));
        return SealingKey(std::move(key));
    }
    if (!mayCreate) {
        throw CryptoFailure(
            QStringLiteral("The key file %1 is missing; the stored device keys cannot be read without it").arg(path));
    }
    QByteArray key(crypto_aead_xchacha20poly1305_ietf_KEYBYTES, '\0');
    crypto_aead_xchacha20poly1305_ietf_keygen(bytes(key));
    // NewOnly makes creation fail rather than overwrite if the file appeared after the exists
    // check. The permissions limit the file to its owner.
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly, QFileDevice::ReadOwner | QFileDevice::WriteOwner)
        || file.write(key) != key.size() || !file.flush()) {
        throw CryptoFailure(QStringLiteral("Cannot create the key file %1: %2").arg(path, file.errorString()));
    }
    return SealingKey(std::move(key));
}

QByteArray SealingKey::seal(const QByteArray &plain, const QByteArray &boundTo) const
{
    // For a 32-byte plain value this is 24 nonce bytes + 32 + 16 tag bytes = 72 bytes. The nonce
    // is written into the front of the output.
    QByteArray sealed(nonceBytes + plain.size() + tagBytes, '\0');
    unsigned char *nonce = bytes(sealed);
    randombytes_buf(nonce, nonceBytes);
    unsigned long long length = 0;
    // boundTo is authenticated but not stored, so open must be given the same bytes or it fails.
    crypto_aead_xchacha20poly1305_ietf_encrypt(nonce + nonceBytes, &length, bytes(plain),
                                               static_cast<unsigned long long>(plain.size()), bytes(boundTo),
                                               static_cast<unsigned long long>(boundTo.size()), nullptr, nonce,
                                               bytes(m_key));
    sealed.truncate(nonceBytes + static_cast<qsizetype>(length));
    return sealed;
}

std::optional<QByteArray> SealingKey::open(const QByteArray &sealed, const QByteArray &boundTo) const
{
    // Shorter input cannot hold a nonce and a tag. Refusing it here also keeps the size of plain
    // from going negative.
    if (sealed.size() < nonceBytes + tagBytes)
        return std::nullopt;
    const unsigned char *nonce = bytes(sealed);
    QByteArray plain(sealed.size() - nonceBytes - tagBytes, '\0');
    unsigned long long length = 0;
    // A wrong key, altered bytes and a different boundTo all fail the same way and give no value.
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(bytes(plain), &length, nullptr, nonce + nonceBytes,
                                                   static_cast<unsigned long long>(sealed.size() - nonceBytes),
                                                   bytes(boundTo), static_cast<unsigned long long>(boundTo.size()),
                                                   nonce, bytes(m_key))
        != 0) {
        return std::nullopt;
    }
    plain.truncate(static_cast<qsizetype>(length));
    return plain;
}

} // namespace vexo::devserver
