/*
 * Tests LocalStorage on one INI file per test function inside a temporary folder. The cases cover
 * defaults for absent keys, round trips through a fresh store object, the text written to disk,
 * type errors on values of another kind, and StorageFailure when the path is a directory. Each
 * read and save returns a task that waitForTask runs to completion, so its exception reaches the
 * test.
 */
#include "core/error/app_exception.h"
#include "core/storage/local_storage.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include "task_wait.h"

using namespace vexo;

// LocalStorage on an INI file of the test's own.
class LocalStorageTest : public QObject {
    Q_OBJECT

private:
    // One folder serves the whole test object; init only picks a new file name inside it, so files
    // from earlier test functions remain until the object ends.
    QTemporaryDir m_dir;
    QString m_file;

    LocalStorage storage() const
    {
        const QString file = m_file;
        // The factory captures the path rather than this, and builds a new QSettings on each call.
        return LocalStorage([file] { return std::make_unique<QSettings>(file, QSettings::IniFormat); });
    }

    void writeRaw(const QByteArray &contents) const
    {
        QFile file(m_file);
        // QVERIFY returns from this helper only, so a failed open records a failure but does not
        // stop the calling test.
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(contents);
    }

private slots:
    void init()
    {
        QVERIFY(m_dir.isValid());
        // The file is named after the test function, so all data rows of one function share it;
        // writeRaw truncates it for each row.
        m_file = m_dir.filePath(QStringLiteral("%1.ini").arg(QTest::currentTestFunction()));
    }

    void absentKeysGiveDefaults()
    {
        const auto store = storage();
        // Defaults with no file present: language zh, auto reconnect on, launch at startup off.
        QCOMPARE(waitForTask(store.readLanguage()), QStringLiteral("zh"));
        QCOMPARE(waitForTask(store.readAutoReconnect()), true);
        QCOMPARE(waitForTask(store.readLaunchAtStartup()), false);
    }

    void savedValuesAreReadBack()
    {
        // Each save uses a store object of its own, so the values must reach the file to be read
        // back.
        waitForTask(storage().saveLanguage(QStringLiteral("en")));
        waitForTask(storage().saveAutoReconnect(false));
        waitForTask(storage().saveLaunchAtStartup(true));

        // A new store object on the same file, as at the next start.
        const auto reopened = storage();
        QCOMPARE(waitForTask(reopened.readLanguage()), QStringLiteral("en"));
        QCOMPARE(waitForTask(reopened.readAutoReconnect()), false);
        QCOMPARE(waitForTask(reopened.readLaunchAtStartup()), true);

        QSettings file(m_file, QSettings::IniFormat);
        // Checks the on-disk form: the booleans are read back as the strings true and false.
        QCOMPARE(file.value("preferred_language").toString(), QStringLiteral("en"));
        QCOMPARE(file.value("auto_reconnect").toString(), QStringLiteral("false"));
        QCOMPARE(file.value("launch_at_startup").toString(), QStringLiteral("true"));
    }

    void valueOfAnotherKindIsTypeConversionError_data()
    {
        QTest::addColumn<QByteArray>("contents");
        // which picks the reader: 0 is language, 1 is auto reconnect, any other value is launch at
        // startup.
        QTest::addColumn<int>("which");
        QTest::newRow("flag as word") << QByteArray("[General]\nauto_reconnect=yes\n") << 1;
        QTest::newRow("flag as number") << QByteArray("[General]\nlaunch_at_startup=1\n") << 2;
        // QSettings reads an unquoted comma-separated INI value as a string list, and
        // @ByteArray(...) as a byte array.
        QTest::newRow("flag as list") << QByteArray("[General]\nauto_reconnect=true, false\n") << 1;
        QTest::newRow("language as list") << QByteArray("[General]\npreferred_language=en, zh\n") << 0;
        QTest::newRow("language as bytes") << QByteArray("[General]\npreferred_language=@ByteArray(en)\n") << 0;
    }

    void valueOfAnotherKindIsTypeConversionError()
    {
        QFETCH(QByteArray, contents);
        QFETCH(int, which);
        writeRaw(contents);
        const auto store = storage();
        try {
            switch (which) {
            case 0:
                waitForTask(store.readLanguage());
                break;
            case 1:
                waitForTask(store.readAutoReconnect());
                break;
            default:
                waitForTask(store.readLaunchAtStartup());
            }
            QFAIL("no failure");
        } catch (const TypeConversionError &) {
            // Being a TypeConversionError is not enough; isDefect must also classify it as a
            // defect.
            QVERIFY(isDefect(std::current_exception()));
        }
    }

    // A directory where the file should be: the store can be neither read nor written.
    void unusableStoreIsStorageFailure()
    {
        // mkpath puts a directory at the INI file's own path.
        QVERIFY(QDir().mkpath(m_file));
        const auto store = storage();
        // Reads and saves must all fail with StorageFailure rather than fall back to defaults.
        QVERIFY_THROWS_EXCEPTION(StorageFailure, waitForTask(store.readLanguage()));
        QVERIFY_THROWS_EXCEPTION(StorageFailure, waitForTask(store.readAutoReconnect()));
        QVERIFY_THROWS_EXCEPTION(StorageFailure, waitForTask(store.readLaunchAtStartup()));
        QVERIFY_THROWS_EXCEPTION(StorageFailure, waitForTask(store.saveLanguage(QStringLiteral("en"))));
        QVERIFY_THROWS_EXCEPTION(StorageFailure, waitForTask(store.saveAutoReconnect(false)));
        QVERIFY_THROWS_EXCEPTION(StorageFailure, waitForTask(store.saveLaunchAtStartup(true)));
    }
};

QTEST_GUILESS_MAIN(LocalStorageTest)
#include "local_storage_test.moc"
