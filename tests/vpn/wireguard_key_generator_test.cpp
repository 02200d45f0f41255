/*
 * Checks CryptographyWireGuardKeyGenerator on two points. Generated keys must be 32 bytes in
 * base64, with a clamped private key and a fresh pair on each call. The public key that
 * fromRandomBytes derives must match a published X25519 test vector. QCoro::waitFor blocks on the
 * generator's coroutine, so each test runs straight through.
 */
#include "features/vpn/data/wireguard_key_generator.h"

#include <QtTest>

using namespace vexo;

class WireGuardKeyGeneratorTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void generatedPairsAreClampedBase64Keys()
    {
        CryptographyWireGuardKeyGenerator generator;
        const WireGuardKeyPair first = QCoro::waitFor(generator.generate());
        const WireGuardKeyPair second = QCoro::waitFor(generator.generate());

        for (const QString &key : {first.clientPrivateKey, first.clientPublicKey}) {
            // 32 bytes encode to 44 base64 characters, with a single '=' as padding.
            QCOMPARE(key.size(), 44);
            QVERIFY(key.endsWith(u'='));
            QCOMPARE(QByteArray::fromBase64(key.toLatin1()).size(), 32);
        }
        const QByteArray privateKey = QByteArray::fromBase64(first.clientPrivateKey.toLatin1());
        // Clamping clears the low three bits of the first byte and the top bit of the last byte,
        // and sets bit 6 of the last byte.
        QCOMPARE(quint8(privateKey[0]) & 0x07, 0);
        QCOMPARE(quint8(privateKey[31]) & 0x80, 0);
        QCOMPARE(quint8(privateKey[31]) & 0x40, 0x40);
        // Two calls must not repeat a key.
        QVERIFY(first.clientPrivateKey != second.clientPrivateKey);
    }

    void publicKeyIsX25519OfTheClampedPrivateKey()
    {
        // RFC 7748, section 6.1: Alice's private key and public key.
        const QByteArray alicePrivate = QByteArray::fromHex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
        const QByteArray alicePublic = QByteArray::fromHex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
        const WireGuardKeyPair pair = CryptographyWireGuardKeyGenerator::fromRandomBytes(alicePrivate);
        QCOMPARE(QByteArray::fromBase64(pair.clientPublicKey.toLatin1()), alicePublic);
        // The stored private key is the clamped form of the random bytes.
        const QByteArray clamped = QByteArray::fromBase64(pair.clientPrivateKey.toLatin1());
        // Clamping the vector's first byte 0x77 with 0xf8 gives 0x70. Its last byte 0x2a keeps bit
        // 7 clear and gains bit 6, giving 0x6a.
        QCOMPARE(quint8(clamped[0]), quint8(0x70));
        QCOMPARE(quint8(clamped[31]), quint8(0x6a));
    }
};

QTEST_GUILESS_MAIN(WireGuardKeyGeneratorTest)
#include "wireguard_key_generator_test.moc"
