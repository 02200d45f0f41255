// The secure stores on the real Secret Service (gnome-keyring in the test's private session).

#include "task_wait.h"

#include "core/error/app_exception.h"
#include "core/storage/secure_storage.h"

#include <QDir>
#include <QDirIterator>
#include <QProcess>
#include <QStandardPaths>
#include <QElapsedTimer>
#include <QtTest>

#include <csignal>

using namespace vexo;

namespace {

// The real store, with writes or deletions of one key forced to fail.
class FailingKeyStore final : public SecureKeyValueStore {
public:
    // Every call ends up on the wrapped store. The keys and values it writes are therefore the
    // same keychain entries that readRaw inspects afterwards.
    explicit FailingKeyStore(std::shared_ptr<SecureKeyValueStore> real) : m_real(std::move(real)) {}
    QString failingKey;

    // Reads pass straight through and have no failure path. Only write and remove can be made to
    // fail.
    QCoro::Task<std::optional<QString>> read(QString key) override { return m_real->read(std::move(key)); }
    QCoro::Task<void> write(QString key, QString value) override
    {
        // The real read is awaited before the key check, so a failing write still suspends once
        // before it throws. While it is suspended, the other operation that SecureTokenStorage
        // started can run. This lets the test see whether the storage waits for both operations
        // before reporting the failure.
        co_await m_real->read(key); // let the other operation overlap before failing
        // The throw comes before the real write, so the entry keeps whatever value it had before
        // the call.
        if (key == failingKey)
            throw StorageFailure(QStringLiteral("cannot write ") + key);
        co_await m_real->write(std::move(key), std::move(value));
    }
    QCoro::Task<void> remove(QString key) override
    {
        // Deletions get the same pause before the check as writes do. A failing removal therefore
        // leaves its entry in place.
        co_await m_real->read(key);
        if (key == failingKey)
            throw StorageFailure(QStringLiteral("cannot delete ") + key);
        co_await m_real->remove(std::move(key));
    }

private:
    // Shared ownership, because the wrapped store is the shared keychain store that other handles
    // also use.
    std::shared_ptr<SecureKeyValueStore> m_real;
};

// These three helpers go directly to the shared keychain store and block until the task ends.
// Tests use them to check what is really stored underneath the token and device wrappers.
std::optional<QString> readRaw(const QString &key)
{
    return waitForTask(KeychainKeyValueStore::shared()->read(key));
}

void writeRaw(const QString &key, const QString &value)
{
    waitForTask(KeychainKeyValueStore::shared()->write(key, value));
}

void removeRaw(const QString &key)
{
    waitForTask(KeychainKeyValueStore::shared()->remove(key));
}

// The node id contains a dot. savesAndReadsDeviceRecords checks that it appears unchanged in the
// key "vpn_device_de-fra.1" and that these exact texts appear in the stored JSON.
const StoredVpnDevice sampleDevice{QStringLiteral("de-fra.1"), QStringLiteral("dev-42"),
                                   QStringLiteral("cHVibGljLWtleS1ieXRlcy1ieXRlcy1ieXRlcy1ieXQ="),
                                   QStringLiteral("cHJpdmF0ZS1rZXktYnl0ZXMtYnl0ZXMtYnl0ZXMtYnk=")};

} // namespace

class SecureStorageTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Runs before each test function and deletes every key any test writes, including both device
    // keys. Each test therefore starts with absent entries. Deleting an absent key is quiet, as
    // absentKeysReadAsNoneAndDeleteQuietly checks.
    void init()
    {
        for (const QString &key : QStringList{"access_token", "refresh_token", "k1", "k2", "vpn_device_de-fra.1", "vpn_device_n"})
            removeRaw(key);
    }

    // --- The key-value store ----------------------------------------------------------------

    void keepsValues_data()
    {
        // QCOMPARE of the optional read result against a QString passes only when a value is
        // present and equal.
        QTest::addColumn<QString>("value");
        QTest::newRow("plain") << "eyJhbGciOiJIUzI1NiJ9.payload.signature";
        // The empty row requires an empty value to come back as a present empty string, not as
        // std::nullopt.
        QTest::newRow("empty") << "";
        QTest::newRow("unicode, quotes, line breaks") << "\u4e2d\u6587 \"q\" \\ \n\t end";
        // 8192 copies of 'x', to check that a long value is kept whole.
        QTest::newRow("long") << QString(8192, QLatin1Char('x'));
    }

    // The value is read once through the shared instance and once through a freshly constructed
    // default instance. Both must see it.
    void keepsValues()
    {
        QFETCH(QString, value);
        writeRaw("k1", value);
        QCOMPARE(readRaw("k1"), value);
        // Another handle on the same store sees the same value.
        QCOMPARE(waitForTask(KeychainKeyValueStore().read("k1")), value);
    }

    // The steps are: read an absent key, delete an absent key, write, delete, read again, then
    // delete the now-absent key a second time. No call may throw, and both reads must return
    // std::nullopt.
    void absentKeysReadAsNoneAndDeleteQuietly()
    {
        QCOMPARE(readRaw("k1"), std::nullopt);
        removeRaw("k1");
        writeRaw("k1", "v");
        removeRaw("k1");
        QCOMPARE(readRaw("k1"), std::nullopt);
        removeRaw("k1");
    }

    // All eight operations are created before any is awaited. The expected results hold only if
    // each operation is applied whole and in the order it was issued. For example, readA must
    // still see "a1" even though the rewrite to "a2" was issued before readA was awaited.
    void overlappingOperationsApplyWholeAndInOrder()
    {
        KeychainKeyValueStore &store = *KeychainKeyValueStore::shared();
        // Everything is issued before anything is awaited.
        auto writeA = store.write("k1", "a1");
        auto writeB = store.write("k2", "b1");
        auto readA = store.read("k1");
        auto rewriteA = store.write("k1", "a2");
        auto rereadA = store.read("k1");
        auto removeB = store.remove("k2");
        auto rereadB = store.read("k2");
        auto readBAgain = store.read("k2");

        // The tasks are awaited in issue order. A failure in any of them is rethrown here and ends
        // the test.
        waitForTask(std::move(writeA));
        waitForTask(std::move(writeB));
        QCOMPARE(waitForTask(std::move(readA)), QStringLiteral("a1"));
        waitForTask(std::move(rewriteA));
        QCOMPARE(waitForTask(std::move(rereadA)), QStringLiteral("a2"));
        waitForTask(std::move(removeB));
        QCOMPARE(waitForTask(std::move(rereadB)), std::nullopt);
        QCOMPARE(waitForTask(std::move(readBAgain)), std::nullopt);
        // After everything ends, k1 must hold the later write, "a2".
        QCOMPARE(readRaw("k1"), QStringLiteral("a2"));
    }

    void storesInTheSecretServiceOnly()
    {
        writeRaw("k1", "only-in-the-keyring");

        // The value sits in the user's keyring under this application's name, and the key handed
        // to the keychain names the application too (on Windows it is the credential's whole name)...
        QCOMPARE(KeychainKeyValueStore().targetKey("k1"), QStringLiteral("VEXO VPN/k1"));
        // secret-tool looks the entry up by its server and user attributes. The output is compared
        // byte for byte with the stored value.
        QProcess lookup;
        lookup.start("secret-tool", {"lookup", "server", KeychainKeyValueStore::defaultService, "user", "VEXO VPN/k1"});
        QVERIFY(lookup.waitForFinished(10000));
        QCOMPARE(lookup.readAllStandardOutput(), QByteArray("only-in-the-keyring"));

        // ...and in no plain file of the user's folders.
        for (const QString &root : {QDir::homePath(), qEnvironmentVariable("XDG_CONFIG_HOME")}) {
            // Walks every file under the home folder and XDG_CONFIG_HOME recursively, hidden files
            // included.
            QDirIterator files(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
            while (files.hasNext()) {
                QFile file(files.next());
                // Files whose path contains "keyrings" are skipped, as are files that cannot be
                // opened for reading.
                if (file.fileName().contains("keyrings") || !file.open(QIODevice::ReadOnly))
                    continue;
                // The failure message names the file that contains the plain value.
                QVERIFY2(!file.readAll().contains("only-in-the-keyring"), qPrintable(file.fileName()));
            }
        }
    }

    void otherApplicationsHaveOtherStores()
    {
        KeychainKeyValueStore other(QStringLiteral("Another App"));
        // init only clears this application's keys, so a value left behind in the other store is
        // removed here first.
        waitForTask(other.remove("access_token"));
        writeRaw("access_token", "ours");
        QCOMPARE(waitForTask(other.read("access_token")), std::nullopt);
        waitForTask(other.write("access_token", "theirs"));
        QCOMPARE(readRaw("access_token"), QStringLiteral("ours"));
        QCOMPARE(waitForTask(other.read("access_token")), QStringLiteral("theirs"));
        // Deleting ours (as a 401 answer does) leaves theirs.
        removeRaw("access_token");
        // The other application's value survives the removal of ours.
        QCOMPARE(waitForTask(other.read("access_token")), QStringLiteral("theirs"));
        waitForTask(other.remove("access_token"));
        // The prefix comes from the name passed to the constructor, not from the default service.
        QCOMPARE(other.targetKey("access_token"), QStringLiteral("Another App/access_token"));
    }

    // A keychain that stops answering fails each operation at its deadline; the line goes on.
    void aStuckKeychainFailsEachOperationAtItsDeadline()
    {
        // A known value is written while the keyring still answers, so it can be read again once
        // the keyring resumes.
        writeRaw("k1", "v1");
        QProcess query;
        query.start("dbus-send", {"--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                                  "org.freedesktop.DBus.GetConnectionUnixProcessID", "string:org.freedesktop.secrets"});
        QVERIFY(query.waitForFinished(10000));
        const QByteArray reply = query.readAllStandardOutput();
        // The process id is the number after the last "uint32" in the dbus-send reply. The 6 is
        // the length of that word, so the parse starts just after it.
        const pid_t keyring = reply.mid(reply.lastIndexOf("uint32") + 6).trimmed().toInt();
        // A value of 0 or 1 means the parse failed. The test stops before sending any signal, and
        // the reply is shown in the message.
        QVERIFY2(keyring > 1, reply.constData());

        // A 300 ms deadline, which the failure text expects to read as "0.3 seconds".
        KeychainKeyValueStore store(KeychainKeyValueStore::defaultService, std::chrono::milliseconds(300));
        // SIGSTOP freezes the process that owns org.freedesktop.secrets, so no call to it is
        // answered.
        QVERIFY(::kill(keyring, SIGSTOP) == 0);
        // The destructor sends SIGCONT on every way out of the test, including a QFAIL return or
        // an exception. This keeps a frozen keyring from blocking the tests that run after this
        // one.
        struct Resume {
            pid_t pid;
            ~Resume() { ::kill(pid, SIGCONT); }
        } resume{keyring};

        QElapsedTimer clock;
        clock.start();
        // Two reads are issued together, and each must fail at its own deadline with the same
        // text.
        QCoro::Task<std::optional<QString>> first = store.read("k1");
        QCoro::Task<std::optional<QString>> second = store.read("k1");
        // QFAIL inside the try returns from the test. A StorageFailure with the expected text
        // counts as success for that read.
        for (auto *task : {&first, &second}) {
            try {
                waitForTask(std::move(*task));
                QFAIL("a stuck keychain gave an answer");
            } catch (const StorageFailure &failure) {
                QCOMPARE(QString::fromUtf8(failure.what()),
                         QStringLiteral("Could not read \"k1\" in the secure store: it did not answer within 0.3 seconds"));
            }
        }
        // Both overlapping reads must be finished within 5 seconds. A hung call fails the test,
        // and the message shows the elapsed milliseconds.
        QVERIFY2(clock.elapsed() < 5000, qPrintable(QString::number(clock.elapsed())));

        ::kill(keyring, SIGCONT);
        // After resuming, the same store object answers again. The SIGCONT from Resume's
        // destructor then has no further effect on a running process.
        QCOMPARE(waitForTask(store.read("k1")), QStringLiteral("v1"));
    }

    // --- Tokens -----------------------------------------------------------------------------

    void savesReadsAndClearsTokens()
    {
        SecureTokenStorage tokens;
        waitForTask(tokens.saveTokens("access-1", "refresh-1"));
        QCOMPARE(waitForTask(tokens.readAccessToken()), QStringLiteral("access-1"));
        QCOMPARE(waitForTask(tokens.readRefreshToken()), QStringLiteral("refresh-1"));
        QCOMPARE(readRaw("access_token"), QStringLiteral("access-1"));
        QCOMPARE(readRaw("refresh_token"), QStringLiteral("refresh-1"));

        // An empty refresh token is stored and read back as a present empty string, not as
        // std::nullopt.
        waitForTask(tokens.saveTokens("access-2", ""));
        QCOMPARE(waitForTask(tokens.readAccessToken()), QStringLiteral("access-2"));
        QCOMPARE(waitForTask(tokens.readRefreshToken()), QString(""));

        // The second clear runs on absent keys and must not throw.
        waitForTask(tokens.clearTokens());
        QCOMPARE(waitForTask(tokens.readAccessToken()), std::nullopt);
        QCOMPARE(waitForTask(tokens.readRefreshToken()), std::nullopt);
        // Clearing twice in a row is allowed.
        waitForTask(tokens.clearTokens());
    }

    // Each of the two token keys fails in turn, once for saving and once for clearing. This covers
    // a failure in either of the two overlapping operations.
    void aFailedTokenOperationFailsAfterBothEnded_data()
    {
        QTest::addColumn<bool>("clearing");
        QTest::addColumn<QString>("failingKey");
        QTest::newRow("save, first write fails") << false << "access_token";
        QTest::newRow("save, second write fails") << false << "refresh_token";
        QTest::newRow("clear, first deletion fails") << true << "access_token";
        QTest::newRow("clear, second deletion fails") << true << "refresh_token";
    }

    void aFailedTokenOperationFailsAfterBothEnded()
    {
        QFETCH(bool, clearing);
        QFETCH(QString, failingKey);
        const QString otherKey = failingKey == "access_token" ? "refresh_token" : "access_token";
        // Wrapping the shared store means the tokens land in the same entries that readRaw
        // inspects.
        auto store = std::make_shared<FailingKeyStore>(KeychainKeyValueStore::shared());
        SecureTokenStorage tokens(store);
        // When the test is about clearing, the tokens are saved before failingKey is set. The save
        // therefore succeeds and the deletions have something to remove.
        if (clearing)
            waitForTask(tokens.saveTokens("a", "r"));
        store->failingKey = failingKey;

        try {
            // The failure must name the key that failed, and it must arrive only after the other
            // operation ended.
            waitForTask(clearing ? tokens.clearTokens() : tokens.saveTokens("a", "r"));
            QFAIL("the operation should have failed");
        } catch (const StorageFailure &failure) {
            QVERIFY(QString::fromUtf8(failure.what()).contains(failingKey));
        }
        // The other operation still ran to its end.
        const std::optional<QString> expected =
            clearing ? std::nullopt : std::optional<QString>(otherKey == "access_token" ? "a" : "r");
        // The other key must show that its operation finished. After a clear it is absent. After a
        // save it holds "a" for access_token or "r" for refresh_token.
        QCOMPARE(readRaw(otherKey), expected);
    }

    // --- Device records ---------------------------------------------------------------------

    void savesAndReadsDeviceRecords()
    {
        // A device that was never saved reads as std::nullopt, not as a failure.
        SecureVpnDeviceStorage devices;
        QCOMPARE(waitForTask(devices.readDevice("de-fra.1")), std::nullopt);

        // All four fields must come back exactly as saved.
        waitForTask(devices.saveDevice(sampleDevice));
        const std::optional<StoredVpnDevice> read = waitForTask(devices.readDevice("de-fra.1"));
        QVERIFY(read);
        QCOMPARE(read->nodeId, sampleDevice.nodeId);
        QCOMPARE(read->deviceId, sampleDevice.deviceId);
        QCOMPARE(read->clientPublicKey, sampleDevice.clientPublicKey);
        QCOMPARE(read->clientPrivateKey, sampleDevice.clientPrivateKey);

        // The node id goes into the key as it is, and the record is compact JSON in a fixed order.
        QCOMPARE(readRaw("vpn_device_de-fra.1"),
                 QStringLiteral(R"({"node_id":"de-fra.1","device_id":"dev-42",)"
                                R"("client_public_key":"cHVibGljLWtleS1ieXRlcy1ieXRlcy1ieXRlcy1ieXQ=",)"
                                R"("client_private_key":"cHJpdmF0ZS1rZXktYnl0ZXMtYnl0ZXMtYnl0ZXMtYnk="})"));

        // Saving again replaces the record.
        waitForTask(devices.saveDevice(sampleDevice.copyWith(std::nullopt, QStringLiteral("dev-43"))));
        // copyWith keeps the first field and changes the device id to "dev-43", which replaces the
        // stored record under the same node key.
        QCOMPARE(waitForTask(devices.readDevice("de-fra.1"))->deviceId, QStringLiteral("dev-43"));
        // Keys are matched whole. "de-fra" does not find the record saved for "de-fra.1".
        QCOMPARE(waitForTask(devices.readDevice("de-fra")), std::nullopt);
    }

    void writesJsonEscapes()
    {
        // The device id contains a quote, a backslash, a line break and a non-ASCII character, to
        // test escaping.
        const StoredVpnDevice device{"n", "quote\" backslash\\ line\n \u4e2d", "p", "k"};
        QCOMPARE(device.toJsonText(), QByteArray("{\"node_id\":\"n\",\"device_id\":\"quote\\\" backslash\\\\ line\\n "
                                                 "\xe4\xb8\xad\",\"client_public_key\":\"p\",\"client_private_key\":\"k\"}"));
        // The device is saved and read through separate instances, so the round trip goes through
        // the keychain and not through any object state.
        waitForTask(SecureVpnDeviceStorage().saveDevice(device));
        QCOMPARE(waitForTask(SecureVpnDeviceStorage().readDevice("n"))->deviceId, device.deviceId);
    }

    void anEmptyRecordIsNoRecord()
    {
        // An empty stored text counts as no record and is not a parse failure.
        writeRaw("vpn_device_n", "");
        QCOMPARE(waitForTask(SecureVpnDeviceStorage().readDevice("n")), std::nullopt);
    }

    void corruptRecordsFailAndStay_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("named"); // what the failure text must name

        // Every stored text contains "SECRET", so the test can check that the failure text never
        // quotes the record. The first row is cut off in the middle of a string.
        QTest::newRow("not JSON") << "{\"node_id\":\"n\",\"client_private_key\":\"SECRET" << "not valid JSON";
        QTest::newRow("a list") << R"(["SECRET"])" << "must be an object, but is a list";
        QTest::newRow("a text") << R"("SECRET")" << "must be an object, but is a string";
        QTest::newRow("no private key") << R"({"node_id":"n","device_id":"d","client_public_key":"SECRET"})"
                                        << R"(Member "client_private_key" must be a string, but is missing)";
        QTest::newRow("a number") << R"({"node_id":"n","device_id":7,"client_public_key":"p","client_private_key":"SECRET"})"
                                  << R"(Member "device_id" must be a string, but is an integer)";
        QTest::newRow("null member") << R"({"node_id":null,"device_id":"d","client_public_key":"p","client_private_key":"SECRET"})"
                                     << R"(Member "node_id" must be a string, but is null)";
    }

    void corruptRecordsFailAndStay()
    {
        QFETCH(QString, stored);
        QFETCH(QString, named);
        writeRaw("vpn_device_n", stored);
        try {
            waitForTask(SecureVpnDeviceStorage().readDevice("n"));
            QFAIL("reading a corrupt record should fail");
        } catch (const TypeConversionError &failure) {
            const QString text = QString::fromUtf8(failure.what());
            QVERIFY2(text.contains(named), qPrintable(text));
            QVERIFY2(!text.contains("SECRET"), "a failure text must not quote the record");
        }
        // A failed read leaves the corrupt record in place, unchanged.
        QCOMPARE(readRaw("vpn_device_n"), stored);
    }
};

// Runs the tests without a GUI application object.
QTEST_GUILESS_MAIN(SecureStorageTest)
#include "secure_storage_test.moc"
