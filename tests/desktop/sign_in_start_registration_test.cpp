/*
 * Tests SignInStartRegistration against FileCurrentUserRegistry, a current-user hive kept as a
 * JSON file inside a temporary configuration folder. init points XDG_CONFIG_HOME at that folder
 * before building the hive, then sets the registration up with a name and a program path; cleanup
 * tears all three down again. Each test drives enable and disable through waitForTask and reads
 * the result in two ways: through the hive's own key API with value, and straight from the JSON
 * file with valuesUnder, which counts every entry. Failures arrive as RegistryFailure exceptions,
 * and failureCode extracts their HRESULT.
 */
#include "core/desktop/file_current_user_registry.h"
#include "core/desktop/sign_in_start_registration.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

#include "task_wait.h"

using namespace vexo;

namespace {

// Every value these tests read or expect is stored under this name, which is the same name init
// passes to setup.
const std::u16string valueName = u"VEXO VPN";

// REG_SZ data as Windows keeps it: UTF-16LE with the terminating NUL.
std::vector<std::uint8_t> utf16Data(const QString &text)
{
    // Each UTF-16 code unit is written low byte first, so "A" (0x0041) gives 41 00 and, with the
    // terminator, the four bytes 41 00 00 00. Characters outside the BMP arrive as two surrogate
    // units, which makes four bytes.
    std::vector<std::uint8_t> data;
    for (QChar c : text) {
        data.push_back(static_cast<std::uint8_t>(c.unicode() & 0xFF));
        data.push_back(static_cast<std::uint8_t>(c.unicode() >> 8));
    }
    data.insert(data.end(), {0, 0});
    return data;
}

} // namespace

// The registration on the stand-in hive, kept in a configuration folder of the test's own.
class SignInStartRegistrationTest : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<QTemporaryDir> m_dir;
    // Shared, so the tests can open keys on the same object the registration writes through.
    std::shared_ptr<FileCurrentUserRegistry> m_hive;
    std::unique_ptr<SignInStartRegistration> m_registration;

    // The values stored under a key, by name, straight from the stand-in's file.
    QJsonObject valuesUnder(const char16_t *subKey) const
    {
        // Reads the hive's backing file directly rather than through the key API, so every value
        // name under a key can be listed. A missing file gives an empty object.
        QFile file(m_hive->filePath());
        if (!file.open(QIODevice::ReadOnly))
            return {};
        // A missing "keys" entry or sub-key yields an undefined value whose toObject() is empty,
        // so an absent key and an empty key read alike.
        return QJsonDocument::fromJson(file.readAll())["keys"][QString::fromStdU16String(subKey)].toObject();
    }

    std::optional<RegistryValue> value(const char16_t *subKey) const
    {
        std::unique_ptr<RegistryKey> key;
        if (m_hive->openKey(subKey, key) != win32::errorSuccess)
            return std::nullopt;
        RegistryValue value;
        if (key->getValue(valueName, &value) != win32::errorSuccess)
            return std::nullopt;
        return value;
    }

    // Returns the HRESULT of a RegistryFailure thrown by operation, or 0 when it returns normally.
    // Any other exception passes through and fails the test.
    static std::uint32_t failureCode(const std::function<void()> &operation)
    {
        try {
            operation();
        } catch (const RegistryFailure &failure) {
            return failure.hresult();
        }
        return 0;
    }

private slots:
    void init()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        QVERIFY(m_dir->isValid());
        // The variable is set before the hive is built, and the check after it confirms that the
        // hive's file lies under this test's folder.
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_dir->filePath("config")));
        m_hive = std::make_shared<FileCurrentUserRegistry>();
        QVERIFY(m_hive->filePath().startsWith(m_dir->filePath("config") + "/VEXO VPN/"));
        m_registration = std::make_unique<SignInStartRegistration>(m_hive);
        m_registration->setup(QStringLiteral("VEXO VPN"), QStringLiteral("/opt/VEXO VPN/vexo-vpn"));
    }

    void cleanup()
    {
        // The registration goes first because it holds a reference to the hive; the folder, with
        // the hive's file in it, goes last.
        m_registration.reset();
        m_hive.reset();
        m_dir.reset();
    }

    void enableWritesQuotedPathAndApproval_data()
    {
        QTest::addColumn<QString>("path");
        QTest::newRow("spaces") << QStringLiteral("/opt/VEXO VPN/vexo-vpn");
        QTest::newRow("no spaces") << QStringLiteral("/opt/vexo/vexo-vpn");
        QTest::newRow("beyond ASCII") << QStringLiteral("/home/张伟/VEXO VPN/vexo-vpn");
    }

    void enableWritesQuotedPathAndApproval()
    {
        QFETCH(QString, path);
        m_registration->setup(QStringLiteral("VEXO VPN"), path);
        // The path is wrapped in double quotes whether or not it has spaces: /opt/vexo/vexo-vpn
        // becomes "/opt/vexo/vexo-vpn".
        QCOMPARE(m_registration->command(), '"' + path + '"');
        QVERIFY(waitForTask(m_registration->enable()));

        const auto run = value(SignInStartRegistrar::runKey);
        QVERIFY(run);
        QCOMPARE(run->type, win32::regSz);
        // The text is compared byte for byte, so the non-ASCII row checks the UTF-16 encoding as
        // well.
        QCOMPARE(run->data, utf16Data('"' + path + '"'));

        const auto approved = value(SignInStartRegistrar::approvedKey);
        QVERIFY(approved);
        QCOMPARE(approved->type, win32::regBinary);
        // The approval value is binary and must equal this fixed twelve-byte pattern.
        QCOMPARE(approved->data, (std::vector<std::uint8_t>{2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    }

    void enableTwiceLeavesOneValueEach()
    {
        // The first values are kept to show that the second enable rewrites them unchanged.
        QVERIFY(waitForTask(m_registration->enable()));
        const auto firstRun = value(SignInStartRegistrar::runKey);
        const auto firstApproved = value(SignInStartRegistrar::approvedKey);
        QVERIFY(waitForTask(m_registration->enable()));

        QCOMPARE(valuesUnder(SignInStartRegistrar::runKey).keys(), QStringList{"VEXO VPN"});
        QCOMPARE(valuesUnder(SignInStartRegistrar::approvedKey).keys(), QStringList{"VEXO VPN"});
        QCOMPARE(value(SignInStartRegistrar::runKey), firstRun);
        QCOMPARE(value(SignInStartRegistrar::approvedKey), firstApproved);
    }

    // Switching off removes both values and leaves other programs' entries alone; again, or
    // without ever switching on, it raises nothing.
    void disableRemovesBothAndRepeats()
    {
        {
            // The block ends this key object's life before the registration works on the same key.
            // "Other" is another program's entry, which every disable must leave in place.
            std::unique_ptr<RegistryKey> run;
            QCOMPARE(m_hive->openKey(SignInStartRegistrar::runKey, run), win32::errorSuccess);
            QCOMPARE(run->setValue(u"Other", {win32::regSz, utf16Data("other.exe")}), win32::errorSuccess);
        }
        QVERIFY(waitForTask(m_registration->disable()));
        QVERIFY(waitForTask(m_registration->enable()));
        QVERIFY(waitForTask(m_registration->disable()));
        QVERIFY(!value(SignInStartRegistrar::runKey));
        QVERIFY(!value(SignInStartRegistrar::approvedKey));
        QVERIFY(waitForTask(m_registration->disable()));
        QCOMPARE(valuesUnder(SignInStartRegistrar::runKey).keys(), QStringList{"Other"});
        // This is empty whether the approval key is left without values or is gone, because
        // valuesUnder reads both as empty.
        QVERIFY(valuesUnder(SignInStartRegistrar::approvedKey).isEmpty());
    }

    // A new profile has no "StartupApproved\Run" key until something first switches a start-up
    // entry: switching on creates it, as Windows does; switching off does not.
    void aFreshProfileGetsTheApprovalKey()
    {
        std::unique_ptr<RegistryKey> key;
        QCOMPARE(m_hive->openKey(SignInStartRegistrar::approvedKey, key), win32::errorFileNotFound);
        QCOMPARE(failureCode([&] { waitForTask(m_registration->disable()); }), 0u);
        QCOMPARE(m_hive->openKey(SignInStartRegistrar::approvedKey, key), win32::errorFileNotFound);

        QCOMPARE(failureCode([&] { waitForTask(m_registration->enable()); }), 0u);
        QVERIFY(value(SignInStartRegistrar::runKey));
        const auto approved = value(SignInStartRegistrar::approvedKey);
        QVERIFY(approved);
        QCOMPARE(approved->data, (std::vector<std::uint8_t>{2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    }

    void unusableHiveFailsAsAccessDenied()
    {
        // A folder where the hive's file should be makes that file impossible to open. Both
        // directions then report HRESULT 0x80070005 through RegistryFailure.
        QVERIFY(QDir().mkpath(m_hive->filePath()));
        QCOMPARE(failureCode([&] { waitForTask(m_registration->enable()); }), 0x80070005u);
        QCOMPARE(failureCode([&] { waitForTask(m_registration->disable()); }), 0x80070005u);
    }

    void failureTextNamesKeyAndCode()
    {
        // With the Run key deleted, enable must fail to open it. Unlike the approval key, it is
        // not created.
        QCOMPARE(m_hive->deleteKey(SignInStartRegistrar::runKey), win32::errorSuccess);
        try {
            waitForTask(m_registration->enable());
            QFAIL("no failure");
        } catch (const RegistryFailure &) {
            // The text names the full key path and the HRESULT in hexadecimal, and isDefect does
            // not class this registry failure as a defect.
            QCOMPARE(failureText(std::current_exception()),
                     QStringLiteral("Cannot open HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run "
                                    "(HRESULT 0x80070002)"));
            QVERIFY(!isDefect(std::current_exception()));
        }
    }

    void useBeforeSetupIsDefect()
    {
        // This registration never had setup, so both tasks throw InvalidStateError and nothing is
        // written; the hive's file is never created.
        SignInStartRegistration fresh(m_hive);
        QVERIFY(!fresh.isSetUp());
        QVERIFY_THROWS_EXCEPTION(InvalidStateError, waitForTask(fresh.enable()));
        QVERIFY_THROWS_EXCEPTION(InvalidStateError, waitForTask(fresh.disable()));
        QVERIFY(!QFile::exists(m_hive->filePath()));
    }
};

QTEST_GUILESS_MAIN(SignInStartRegistrationTest)
#include "sign_in_start_registration_test.moc"
