// The window and the notification area, driven through recording fakes of both components; and
// the guard that keeps a second client from starting.

#include "core/desktop/desktop_lifecycle.h"
#include "core/desktop/single_instance.h"

#include <QtTest>

#include "task_wait.h"

using namespace vexo;

namespace {

// Both fakes write what they were asked into one shared log, so that order across them shows.
using Log = std::shared_ptr<QStringList>;

// Records each call by name in the shared log and keeps the registered listener, so a test can
// raise window events itself.
class FakeWindow : public WindowComponent {
public:
    explicit FakeWindow(Log log) : m_log(std::move(log)) {}

    QCoro::Task<void> ensureInitialized() override
    {
        m_log->append(QStringLiteral("window.ensureInitialized"));
        co_return;
    }
    QCoro::Task<void> setPreventClose(bool prevent) override
    {
        // The bool is formatted as a digit, which the first test expects as
        // "window.setPreventClose 1".
        m_log->append(QStringLiteral("window.setPreventClose %1").arg(prevent));
        co_return;
    }
    void addListener(WindowListener *l) override { listener = l; }
    void hide() override { m_log->append(QStringLiteral("window.hide")); }
    void show() override { m_log->append(QStringLiteral("window.show")); }
    void focus() override { m_log->append(QStringLiteral("window.focus")); }
    void minimize() override { m_log->append(QStringLiteral("window.minimize")); }
    void destroy() override { m_log->append(QStringLiteral("window.destroy")); }

    WindowListener *listener = nullptr;

private:
    Log m_log;
};

// available drives isAvailable, so a test can make a close happen with no notification area; menu
// keeps the last items sent.
class FakeTray : public TrayComponent {
public:
    explicit FakeTray(Log log) : m_log(std::move(log)) {}

    void addListener(TrayListener *l) override { listener = l; }
    QCoro::Task<void> setIcon(QString path) override
    {
        m_log->append(QStringLiteral("tray.setIcon ") + path);
        co_return;
    }
    QCoro::Task<void> setToolTip(QString toolTip) override
    {
        m_log->append(QStringLiteral("tray.setToolTip ") + toolTip);
        co_return;
    }
    QCoro::Task<void> setContextMenu(QList<TrayMenuItem> items) override
    {
        // Keeps the items as well as logging their count, so numberOf can find their numbers
        // later.
        m_log->append(QStringLiteral("tray.setContextMenu %1").arg(items.size()));
        menu = items;
        co_return;
    }
    void destroy() override { m_log->append(QStringLiteral("tray.destroy")); }
    bool isAvailable() const override { return available; }

    TrayListener *listener = nullptr;
    QList<TrayMenuItem> menu;
    bool available = true;

private:
    Log m_log;
};

// log is declared before window and tray, and members initialise in declaration order, so both
// fakes get the same log.
struct Desktop {
    Log log = std::make_shared<QStringList>();
    std::shared_ptr<FakeWindow> window = std::make_shared<FakeWindow>(log);
    std::shared_ptr<FakeTray> tray = std::make_shared<FakeTray>(log);
    DesktopLifecycle lifecycle;

    Desktop()
    {
        // The callback logs the name the lifecycle hands it, which the first test expects to be
        // "VEXO VPN".
        lifecycle.useComponents(window, tray, QStringLiteral("/opt/vexo/assets/app_icon.ico"), [this](const QString &name) {
            log->append(QStringLiteral("signInStart.setup ") + name);
        });
    }

    // Returns the number of the menu item with the given key, or -1 if none; the separator's empty
    // key never matches.
    int numberOf(const char *key) const
    {
        for (const TrayMenuItem &item : tray->menu) {
            if (item.key == QString::fromLatin1(key))
                return item.number;
        }
        return -1;
    }
};

} // namespace

class DesktopLifecycleTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // initialize is expected to prepare the window, register the sign-in start, then set icon,
    // tooltip and a three-item menu, in that order, and to register the lifecycle as listener of
    // both fakes.
    void initializeSetsUpWindowRegistrationAndIconInOrder()
    {
        Desktop desktop;
        waitForTask(desktop.lifecycle.initialize());

        QCOMPARE(*desktop.log, (QStringList{
                                   QStringLiteral("window.ensureInitialized"),
                                   QStringLiteral("window.setPreventClose 1"),
                                   QStringLiteral("signInStart.setup VEXO VPN"),
                                   QStringLiteral("tray.setIcon /opt/vexo/assets/app_icon.ico"),
                                   QStringLiteral("tray.setToolTip VEXO VPN"),
                                   QStringLiteral("tray.setContextMenu 3"),
                               }));
        QCOMPARE(desktop.window->listener, &desktop.lifecycle);
        QCOMPARE(desktop.tray->listener, &desktop.lifecycle);
        // The first menu of the process (this is the first test function) starts the count.
        QCOMPARE(desktop.tray->menu.at(0).number, 1024);
        QCOMPARE(desktop.tray->menu.at(2).number, 1026);

        // A second call, also one made while the first is still under way, sends nothing.
        desktop.log->clear();
        waitForTask(desktop.lifecycle.initialize());
        QVERIFY(desktop.log->isEmpty());
    }

    // Beyond the three items' keys, labels and enabled flags, the numbers are checked to be
    // consecutive, and an item made afterwards draws a larger number.
    void theMenuHasItsThreeItemsWithConsecutiveNumbers()
    {
        Desktop desktop;
        waitForTask(desktop.lifecycle.initialize());
        const QList<TrayMenuItem> &menu = desktop.tray->menu;
        QCOMPARE(menu.size(), 3);
        QCOMPARE(menu[0].key, std::optional<QString>(QStringLiteral("show")));
        QCOMPARE(menu[0].label, QStringLiteral("Show VEXO VPN"));
        QVERIFY(menu[0].enabled);
        QCOMPARE(menu[1].kind, TrayMenuItem::Kind::Separator);
        QCOMPARE(menu[1].key, std::nullopt);
        QVERIFY(!menu[1].enabled);
        QCOMPARE(menu[2].key, std::optional<QString>(QStringLiteral("exit")));
        QCOMPARE(menu[2].label, QStringLiteral("Exit"));
        // Numbers come from one counter for the whole process.
        QCOMPARE(menu[1].number, menu[0].number + 1);
        QCOMPARE(menu[2].number, menu[0].number + 2);
        const TrayMenuItem next = TrayMenuItem::normal(QStringLiteral("later"), QStringLiteral("Later"));
        QVERIFY(next.number > menu[2].number);
    }

    // Each row names an event that the test turns into one listener call, with the log it should
    // produce.
    void reactionsToTheWindowAndTheIcon_data()
    {
        QTest::addColumn<QString>("event");
        QTest::addColumn<bool>("trayAvailable");
        QTest::addColumn<QStringList>("expected");

        QTest::newRow("close hides") << "close" << true << QStringList{QStringLiteral("window.hide")};
        QTest::newRow("close without a notification area minimises")
            << "close" << false << QStringList{QStringLiteral("window.minimize")};
        QTest::newRow("click on the icon shows, then focuses")
            << "iconDown" << true << QStringList{QStringLiteral("window.show"), QStringLiteral("window.focus")};
        QTest::newRow("right click does nothing") << "iconRight" << true << QStringList{};
        QTest::newRow("show item") << "show" << true
                                   << QStringList{QStringLiteral("window.show"), QStringLiteral("window.focus")};
        QTest::newRow("separator does nothing") << "separator" << true << QStringList{};
        QTest::newRow("unknown number does nothing") << "unknown" << true << QStringList{};
        QTest::newRow("exit removes the icon, then the window")
            << "exit" << true << QStringList{QStringLiteral("tray.destroy"), QStringLiteral("window.destroy")};
    }

    void reactionsToTheWindowAndTheIcon()
    {
        QFETCH(QString, event);
        QFETCH(bool, trayAvailable);
        QFETCH(QStringList, expected);

        Desktop desktop;
        waitForTask(desktop.lifecycle.initialize());
        // Set after initialize and the log is cleared, so only the reaction to the event is
        // compared.
        desktop.tray->available = trayAvailable;
        desktop.log->clear();

        if (event == QLatin1String("close"))
            desktop.window->listener->onWindowClose();
        else if (event == QLatin1String("iconDown"))
            desktop.tray->listener->onTrayIconMouseDown();
        else if (event == QLatin1String("iconRight"))
            desktop.tray->listener->onTrayIconRightMouseDown();
        else if (event == QLatin1String("show"))
            desktop.tray->listener->onTrayMenuItemClick(desktop.numberOf("show"));
        else if (event == QLatin1String("separator"))
            desktop.tray->listener->onTrayMenuItemClick(desktop.tray->menu[1].number);
        else if (event == QLatin1String("unknown"))
            desktop.tray->listener->onTrayMenuItemClick(1);
        else if (event == QLatin1String("exit"))
            desktop.tray->listener->onTrayMenuItemClick(desktop.numberOf("exit"));

        QCOMPARE(*desktop.log, expected);
    }

    void aSecondClientAsksTheFirstToShowItselfAndStepsBack()
    {
        // The process id in the key keeps separate test runs from sharing one claim.
        const QString key = QStringLiteral("test-user-%1").arg(QCoreApplication::applicationPid());
        SingleInstance first(key);
        QVERIFY(first.claim());
        QSignalSpy activations(&first, &SingleInstance::activationRequested);

        // The second one blocks while it asks, so it runs in a process of its own here: this
        // test's event loop must stay free to answer.
        QProcess second;
        second.start(QCoreApplication::applicationFilePath(), {QStringLiteral("-secondInstance"), key});
        // The child's request shows up here as one activationRequested signal, and the child exits
        // with 0 because it could not claim the key.
        QVERIFY(activations.wait(5000));
        QVERIFY(second.waitForFinished(5000));
        QCOMPARE(second.exitCode(), 0);
        QCOMPARE(activations.count(), 1);
    }
};

// A hand-written main instead of a QtTest macro, so the same binary can act as the second client
// before any test runs.
int main(int argc, char *argv[])
{
    // The helper role of the single-instance test: claim under the given key and report.
    if (argc == 3 && qstrcmp(argv[1], "-secondInstance") == 0) {
        QCoreApplication app(argc, argv);
        SingleInstance second(QString::fromLocal8Bit(argv[2]));
        // Exit code 0 means the key was already held by the first instance, which is what the test
        // expects; 1 means this helper claimed it itself.
        return second.claim() ? 1 : 0;
    }
    // The tests themselves run under a QApplication, with the command-line arguments passed
    // through to QTest::qExec.
    QApplication app(argc, argv);
    DesktopLifecycleTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "desktop_lifecycle_test.moc"
