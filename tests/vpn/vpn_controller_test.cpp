/*
 * Drives VpnController through a Registry whose platform, node service, connectivity source and
 * auto-reconnect flag are replaced with fakes, and checks the state it publishes. A Gate makes
 * each fake operation suspend until the test releases it, so state can be inspected in the middle
 * of an operation, while openAlways lets calls run straight through and failNextWith makes the
 * next pass throw. FakePlatform records each installed configuration and keeps the status stream
 * it handed out so push can feed statuses back; FakeNodeService counts list requests and records
 * configuration requests. Fixture wires these fakes into the registry, and settle runs the event
 * loop so queued reconnection work finishes before the checks.
 */
#include "core/error/app_exception.h"
#include "features/vpn/data/node_service.h"
#include "features/vpn/providers/node_provider.h"
#include "features/vpn/providers/vpn_provider.h"

#include <QtTest>

#include <qcoro/qcorosignal.h>

#include <deque>

using namespace vexo;

namespace {

// One suspended caller of a gate.
class Waiter : public QObject {
    Q_OBJECT

Q_SIGNALS:
    // Emitted once by Gate::release to resume the single coroutine awaiting this object.
    void go();
};

// An operation the test finishes by hand: it waits until released, then fails or completes.
class Gate {
public:
    // Counts every entry, then suspends on a fresh Waiter unless openAlways is set; after
    // resuming, or at once, it throws a pending failure and clears it, so only one pass fails.
    QCoro::Task<void> pass()
    {
        ++entered;
        if (!openAlways) {
            // Each caller waits on its own object, so that one release resumes every caller once.
            auto waiter = std::make_shared<Waiter>();
            m_waiters.push_back(waiter);
            co_await qCoro(waiter.get(), &Waiter::go);
        }
        if (failure)
            std::rethrow_exception(std::exchange(failure, nullptr));
    }
    void release()
    {
        // The list is swapped out before emitting, so a caller resumed here that passes again
        // queues on the new list and waits for the next release rather than being resumed by this
        // loop.
        for (const auto &waiter : std::exchange(m_waiters, {}))
            Q_EMIT waiter->go();
    }
    // The failure goes to whichever pass finishes next, whether it was held and released or ran
    // straight through.
    void failNextWith(const QString &text) { failure = std::make_exception_ptr(AppException(text)); }

    int entered = 0;
    // When true, pass does not suspend; tests switch it on or off to hold or free later calls.
    bool openAlways = false;
    std::exception_ptr failure;

private:
    std::vector<std::shared_ptr<Waiter>> m_waiters;
};

class FakePlatform : public VpnPlatform {
public:
    // The configuration is recorded before the gate, so installed counts attempts even when the
    // gate holds or throws.
    QCoro::Task<> connect(VpnConfig config) override
    {
        installed.push_back(config.wgConfig);
        co_await connectGate.pass();
    }
    QCoro::Task<> disconnect() override { co_await disconnectGate.pass(); }
    QCoro::Task<VpnConnectionStatus> getStatus() override { co_return VpnConnectionStatus::disconnected; }
    // The caller takes ownership of the stream; stream_ is a plain pointer that points to it only
    // while that owner keeps it.
    std::unique_ptr<VpnStatusStream> watchStatus() override
    {
        auto stream = std::make_unique<VpnStatusStream>();
        stream_ = stream.get();
        return stream;
    }
    void push(VpnConnectionStatus status) { stream_->deliver(status); }

    Gate connectGate;
    Gate disconnectGate;
    QStringList installed;
    VpnStatusStream *stream_ = nullptr;
};

class FakeNodeService : public NodeService {
public:
    // The base is given three null dependencies; the two overridden calls below do not use them.
    FakeNodeService() : NodeService(nullptr, nullptr, nullptr) {}

    QCoro::Task<QList<VpnNode>> getNodes() override
    {
        ++nodeRequests;
        co_await nodesGate.pass();
        co_return QList<VpnNode>(nodes); // a copy: GCC 12 moves from a member named in co_return
    }
    QCoro::Task<VpnConfig> getNodeConfig(QString nodeId) override
    {
        configRequests.push_back(nodeId);
        co_await configGate.pass();
        // The configuration text ends with the node id, so for jp it is [Interface] followed by a
        // line "# jp", which the install check compares.
        co_return VpnConfig{QStringLiteral("198.51.100.1"), QStringLiteral("[Interface]\n# ") + nodeId};
    }

    QList<VpnNode> nodes;
    int nodeRequests = 0;
    QStringList configRequests;
    Gate nodesGate;
    Gate configGate;
};

VpnNode node(const QString &id)
{
    return VpnNode{id, id, QStringLiteral("SG"), std::nullopt};
}

struct Fixture {
    // autoReconnect becomes the fixed value of autoReconnectEnabledProvider for the fixture's
    // lifetime.
    explicit Fixture(bool autoReconnect = true)
        : platform(std::make_shared<FakePlatform>()),
          service(std::make_shared<FakeNodeService>()),
          connectivity(std::make_shared<ConnectivityChanges>()),
          created(std::make_shared<std::weak_ptr<VpnController>>()),
          registry(std::make_shared<QtTimerSource>(),
                   {vpnProvider.overrideWith([c = created] {
                        // Each controller the registry builds is also recorded as a weak_ptr in
                        // the shared created slot, so a test can watch its lifetime without
                        // keeping it alive.
                        auto controller = std::make_shared<VpnController>();
                        *c = controller;
                        return controller;
                    }),
                    vpnPlatformProvider.overrideWith([p = platform](Ref &) -> std::shared_ptr<VpnPlatform> { return p; }),
                    nodeServiceProvider.overrideWith([s = service](Ref &) -> std::shared_ptr<NodeService> { return s; }),
                    connectivityChangesProvider.overrideWith(
                        [c = connectivity](Ref &) -> std::shared_ptr<ConnectivityChanges> { return c; }),
                    autoReconnectEnabledProvider.overrideWith([autoReconnect](Ref &) { return autoReconnect; })})
    {
        // Two nodes, sg and jp; the list, configuration and disconnect gates are open, while the
        // platform's connect gate starts closed, so a plain connect stays in connecting until
        // released.
        service->nodes = {node(QStringLiteral("sg")), node(QStringLiteral("jp"))};
        service->nodesGate.openAlways = true;
        service->configGate.openAlways = true;
        platform->disconnectGate.openAlways = true;
    }

    // holder gives the controller to act on, read gives the published state pointer; comparing
    // pointers shows whether a new state was set.
    VpnController &controller() { return registry.holder(vpnProvider); }
    VpnStatePtr state() { return registry.read(vpnProvider); }
    void network(QList<ConnectionKind> kinds) { connectivity->deliver(kinds); }

    std::shared_ptr<FakePlatform> platform;
    std::shared_ptr<FakeNodeService> service;
    std::shared_ptr<ConnectivityChanges> connectivity;
    // The controller the registry made, to see how long it lives.
    std::shared_ptr<std::weak_ptr<VpnController>> created;
    // Declared after the fakes because its initializer captures them; it is therefore also
    // destroyed first.
    Registry registry;
};

// Lets queued work (the first status, detached coroutines) run.
void settle()
{
    QCoreApplication::processEvents();
    // A second pass runs what the first pass queued.
    QCoreApplication::processEvents();
}

} // namespace

class VpnControllerTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void startsClean()
    {
        Fixture f;
        // A new controller publishes cleanVpnState(), and the status text uses the enum-qualified
        // form.
        QCOMPARE(f.state(), cleanVpnState());
        QCOMPARE(toText(f.state()->status), QStringLiteral("VpnConnectionStatus.disconnected"));
    }

    void connectInstallsTheNodeConfiguration()
    {
        Fixture f;
        auto running = f.controller().connect(node(QStringLiteral("jp")));
        // connecting and the node id are set before the platform's gate is released.
        QCOMPARE(f.state()->status, VpnConnectionStatus::connecting);
        QCOMPARE(f.state()->connectedNodeId, std::optional<QString>(QStringLiteral("jp")));
        f.platform->connectGate.release();
        QCoro::waitFor(std::move(running));
        QCOMPARE(f.state()->status, VpnConnectionStatus::connected);
        QCOMPARE(f.platform->installed, QStringList{QStringLiteral("[Interface]\n# jp")});
        QVERIFY(!f.state()->errorMessage);
    }

    void callsAreIgnoredWhileConnectingOrDisconnecting()
    {
        Fixture f;
        auto first = f.controller().connect(node(QStringLiteral("sg")));
        const VpnStatePtr during = f.state();
        // While the first connect holds the gate, a second connect and a disconnect both return
        // without changing anything, and configuration is asked only for sg.
        QCoro::waitFor(f.controller().connect(node(QStringLiteral("jp"))));
        QCoro::waitFor(f.controller().disconnect());
        QCOMPARE(f.state(), during); // not even a new value
        // The ignored disconnect does not set the manual-disconnect flag.
        QVERIFY(!f.controller().manualDisconnect());
        QCOMPARE(f.service->configRequests, QStringList{QStringLiteral("sg")});
        f.platform->connectGate.release();
        QCoro::waitFor(std::move(first));
    }

    void statusValuesReplaceTheStatusAndClearTheError()
    {
        Fixture f;
        // The failure is armed and the gate opened, so the platform throws at once; the controller
        // turns it into the error status with the message and keeps the node id.
        f.platform->connectGate.failNextWith(QStringLiteral("Install task failed"));
        f.platform->connectGate.openAlways = true;
        QCoro::waitFor(f.controller().connect(node(QStringLiteral("sg"))));
        QCOMPARE(f.state()->status, VpnConnectionStatus::error);
        QCOMPARE(f.state()->errorMessage, std::optional<QString>(QStringLiteral("Install task failed")));
        QCOMPARE(f.state()->connectedNodeId, std::optional<QString>(QStringLiteral("sg")));

        // A status from the stream replaces the status and clears the error text but keeps the
        // node id.
        f.platform->push(VpnConnectionStatus::disconnected);
        QCOMPARE(f.state()->status, VpnConnectionStatus::disconnected);
        QCOMPARE(f.state()->connectedNodeId, std::optional<QString>(QStringLiteral("sg")));
        QVERIFY(!f.state()->errorMessage);
    }

    void statusDuringConnectWinsUntilConnectEnds()
    {
        Fixture f;
        auto running = f.controller().connect(node(QStringLiteral("sg")));
        // A status pushed mid-connect replaces connecting at once.
        f.platform->push(VpnConnectionStatus::connected);
        QCOMPARE(f.state()->status, VpnConnectionStatus::connected);
        // The guard no longer holds: a disconnect passes while the connect still waits.
        f.platform->disconnectGate.openAlways = true;
        QCoro::waitFor(f.controller().disconnect());
        // The disconnect resets to the clean state while the connect task is still pending; when
        // that task ends it sets connected again.
        QCOMPARE(f.state(), cleanVpnState());
        f.platform->connectGate.release();
        QCoro::waitFor(std::move(running));
        QCOMPARE(f.state()->status, VpnConnectionStatus::connected); // whoever sets last decides
    }

    void connectFromConnectedOrErrorRunsInFull_data()
    {
        QTest::addColumn<bool>("firstFails");
        QTest::newRow("from connected") << false;
        QTest::newRow("from error") << true;
    }

    void connectFromConnectedOrErrorRunsInFull()
    {
        QFETCH(bool, firstFails);
        Fixture f;
        f.platform->connectGate.openAlways = true;
        if (firstFails)
            f.platform->connectGate.failNextWith(QStringLiteral("Install task failed"));
        QCoro::waitFor(f.controller().connect(node(QStringLiteral("sg"))));
        QCOMPARE(f.state()->status, firstFails ? VpnConnectionStatus::error : VpnConnectionStatus::connected);

        // From connected or from error a second connect fetches a configuration and installs it
        // again, ending connected on jp with no error.
        QCoro::waitFor(f.controller().connect(node(QStringLiteral("jp"))));

        QCOMPARE(f.service->configRequests, (QStringList{QStringLiteral("sg"), QStringLiteral("jp")}));
        QCOMPARE(f.platform->installed.size(), 2);
        QCOMPARE(f.state()->status, VpnConnectionStatus::connected);
        QCOMPARE(f.state()->connectedNodeId, std::optional<QString>(QStringLiteral("jp")));
        QVERIFY(!f.state()->errorMessage);
    }

    void disconnectKeepsTheErrorTextUntilTheTunnelIsRemoved()
    {
        Fixture f;
        f.platform->connectGate.openAlways = true;
        f.platform->connectGate.failNextWith(QStringLiteral("Install task failed"));
        QCoro::waitFor(f.controller().connect(node(QStringLiteral("sg"))));
        // Closing the disconnect gate lets the state be checked halfway through the disconnect.
        f.platform->disconnectGate.openAlways = false;

        auto running = f.controller().disconnect();
        QCOMPARE(f.state()->status, VpnConnectionStatus::disconnecting);
        QCOMPARE(f.state()->connectedNodeId, std::optional<QString>(QStringLiteral("sg")));
        QCOMPARE(f.state()->errorMessage, std::optional<QString>(QStringLiteral("Install task failed")));
        QVERIFY(f.controller().manualDisconnect());

        f.platform->disconnectGate.release();
        QCoro::waitFor(std::move(running));
        QCOMPARE(f.state(), cleanVpnState());
        // The platform was asked to disconnect exactly once.
        QCOMPARE(f.platform->disconnectGate.entered, 1);
    }

    void failedConnectThenTunnelGoneThenNetworkReconnects()
    {
        Fixture f;
        // Trace: connect jp fails, leaving error on jp; the pushed disconnected keeps jp; the wifi
        // event then fetches the list once and asks for jp's configuration a second time, ending
        // connected.
        f.platform->connectGate.failNextWith(QStringLiteral("boom"));
        f.platform->connectGate.openAlways = true;
        QCoro::waitFor(f.controller().connect(node(QStringLiteral("jp"))));
        f.platform->push(VpnConnectionStatus::disconnected);

        f.network({ConnectionKind::Wifi});
        settle();
        QCOMPARE(f.service->nodeRequests, 1);
        QCOMPARE(f.service->configRequests, (QStringList{QStringLiteral("jp"), QStringLiteral("jp")}));
        QCOMPARE(f.state()->status, VpnConnectionStatus::connected);
    }

    void noReconnectionAfterAManualDisconnect()
    {
        Fixture f;
        f.platform->connectGate.openAlways = true;
        QCoro::waitFor(f.controller().connect(node(QStringLiteral("sg"))));
        // The disconnect fails and leaves the error status with sg, but it counts as manual, so
        // the later disconnected status and ethernet event start no reconnection and no list
        // request.
        f.platform->disconnectGate.failNextWith(QStringLiteral("Uninstall task failed"));
        QCoro::waitFor(f.controller().disconnect());
        QCOMPARE(f.state()->status, VpnConnectionStatus::error);
        QCOMPARE(f.state()->connectedNodeId, std::optional<QString>(QStringLiteral("sg")));
        f.platform->push(VpnConnectionStatus::disconnected);
        f.network({ConnectionKind::Ethernet});
        settle();
        QCOMPARE(f.service->nodeRequests, 0);
    }

    void reconnectionChecks_data()
    {
        QTest::addColumn<bool>("autoReconnect");
        QTest::addColumn<QList<ConnectionKind>>("kinds");
        QTest::addColumn<bool>("reconnects");
        // Reconnection needs the setting on and at least one kind other than None: an empty list
        // or None alone do not reconnect, None with Vpn does.
        QTest::newRow("wifi") << true << QList<ConnectionKind>{ConnectionKind::Wifi} << true;
        QTest::newRow("no network") << true << QList<ConnectionKind>{ConnectionKind::None} << false;
        QTest::newRow("empty list") << true << QList<ConnectionKind>{} << false;
        QTest::newRow("none and vpn") << true << QList<ConnectionKind>{ConnectionKind::None, ConnectionKind::Vpn} << true;
        QTest::newRow("switched off") << false << QList<ConnectionKind>{ConnectionKind::Wifi} << false;
    }

    void reconnectionChecks()
    {
        QFETCH(bool, autoReconnect);
        QFETCH(QList<ConnectionKind>, kinds);
        QFETCH(bool, reconnects);
        Fixture f(autoReconnect);
        f.platform->connectGate.openAlways = true;
        QCoro::waitFor(f.controller().connect(node(QStringLiteral("sg"))));
        f.platform->push(VpnConnectionStatus::disconnected); // the tunnel went away by itself
        f.network(kinds);
        settle();
        // A reconnection starts by fetching the node list, so any list request marks that one
        // happened.
        QCOMPARE(f.service->nodeRequests > 0, reconnects);
        QCOMPARE(f.state()->status, reconnects ? VpnConnectionStatus::connected : VpnConnectionStatus::disconnected);
    }

    void twoQuickNetworkEventsConnectOnce()
    {
        Fixture f;
        f.platform->connectGate.openAlways = true;
        QCoro::waitFor(f.controller().connect(node(QStringLiteral("sg"))));
        f.platform->push(VpnConnectionStatus::disconnected);
        // Closing the connect and list gates makes the two network events overlap.
        f.platform->connectGate.openAlways = false;
        f.service->nodesGate.openAlways = false;

        f.network({ConnectionKind::Wifi});
        f.network({ConnectionKind::Wifi, ConnectionKind::Ethernet});
        QCOMPARE(f.service->nodeRequests, 2); // both handlings fetch the list
        f.service->nodesGate.release();        // both lists arrive
        settle();
        QCOMPARE(f.platform->installed.size(), 2); // the first connect; the second was turned away
        // One configuration for the original connect and one for the reconnection; the second
        // handling stopped before asking for one.
        QCOMPARE(f.service->configRequests.size(), 2);
        // On failure the message shows the error text, if any.
        QVERIFY2(f.state()->status == VpnConnectionStatus::connecting, qPrintable(f.state()->errorMessage.value_or(QString())));
        f.platform->connectGate.release();
        settle();
        QCOMPARE(f.state()->status, VpnConnectionStatus::connected);
    }

    void rememberedNodeGoneFromTheList()
    {
        Fixture f;
        f.platform->connectGate.openAlways = true;
        QCoro::waitFor(f.controller().connect(node(QStringLiteral("jp"))));
        f.platform->push(VpnConnectionStatus::disconnected);
        // The list no longer holds jp, so the reconnection cannot find the remembered node: it
        // ends in error naming jp and installs nothing.
        f.service->nodes = {node(QStringLiteral("sg"))};
        f.network({ConnectionKind::Wifi});
        settle();
        QCOMPARE(f.state()->status, VpnConnectionStatus::error);
        QCOMPARE(f.state()->connectedNodeId, std::optional<QString>(QStringLiteral("jp")));
        QVERIFY(f.state()->errorMessage->contains(QStringLiteral("jp")));
        QCOMPARE(f.platform->installed.size(), 1); // nothing installed again
    }

    void nodeListFailureDuringReconnection()
    {
        Fixture f;
        f.platform->connectGate.openAlways = true;
        QCoro::waitFor(f.controller().connect(node(QStringLiteral("jp"))));
        f.platform->push(VpnConnectionStatus::disconnected);
        // A list failure during reconnection becomes the error status with that message, and the
        // node id is kept.
        f.service->nodesGate.failNextWith(QStringLiteral("Network request failed"));
        f.network({ConnectionKind::Wifi});
        settle();
        QCOMPARE(f.state()->status, VpnConnectionStatus::error);
        QCOMPARE(f.state()->errorMessage, std::optional<QString>(QStringLiteral("Network request failed")));
        QCOMPARE(f.state()->connectedNodeId, std::optional<QString>(QStringLiteral("jp")));
    }

    void teardownCancelsTheStatusSubscription()
    {
        auto platform = std::make_shared<FakePlatform>();
        {
            Fixture f;
            // Reading vpnProvider creates the controller, which calls watchStatus and so sets
            // stream_.
            f.registry.read(vpnProvider);
            QVERIFY(f.platform->stream_);
            // This outer platform is not used by the fixture; resetting it when the stream is
            // destroyed only records that destruction happened.
            QObject::connect(f.platform->stream_, &QObject::destroyed, [&] { platform.reset(); });
        }
        QVERIFY(!platform); // the stream object went away with the controller's dispose hook
    }

    void anOperationInFlightOutlivesTheRegistry_data()
    {
        QTest::addColumn<bool>("connecting");
        QTest::newRow("connect") << true;
        QTest::newRow("disconnect") << false;
    }

    void anOperationInFlightOutlivesTheRegistry()
    {
        QFETCH(bool, connecting);
        std::shared_ptr<FakePlatform> platform;
        std::weak_ptr<VpnController> controller;
        std::optional<QCoro::Task<void>> running;
        {
            Fixture f;
            platform = f.platform;
            // For the disconnect row the disconnect gate is closed; the connect gate is closed by
            // default.
            platform->disconnectGate.openAlways = false;
            f.controller();
            // Only a weak reference is kept; the fixture and its registry are destroyed at the end
            // of this block.
            controller = *f.created;
            running.emplace(connecting ? f.controller().connect(node(QStringLiteral("sg"))) : f.controller().disconnect());
        }
        // The registry is gone while the platform still works; the operation holds on to the controller.
        QVERIFY(!controller.expired());
        // Releasing both gates covers whichever operation this row started.
        platform->connectGate.release();
        platform->disconnectGate.release();
        QCoro::waitFor(std::move(*running));
        // Once the task has finished, nothing holds the controller any more.
        QVERIFY(controller.expired());
    }

    void noReconnectionUnlessDisconnectedWithARememberedNode_data()
    {
        QTest::addColumn<QString>("before");
        QTest::newRow("never connected") << QStringLiteral("clean");
        QTest::newRow("connected") << QStringLiteral("connected");
        QTest::newRow("failed connect") << QStringLiteral("error");
        // None of the four starting points is disconnected with a remembered node: clean has no
        // node, connected and error are other statuses, and the last has connecting pushed.
        QTest::newRow("service present, not running") << QStringLiteral("connecting");
    }

    void noReconnectionUnlessDisconnectedWithARememberedNode()
    {
        QFETCH(QString, before);
        Fixture f;
        f.platform->connectGate.openAlways = true;
        if (before != QLatin1String("clean")) {
            if (before == QLatin1String("error"))
                f.platform->connectGate.failNextWith(QStringLiteral("Install task failed"));
            QCoro::waitFor(f.controller().connect(node(QStringLiteral("sg"))));
        }
        if (before == QLatin1String("connecting"))
            f.platform->push(VpnConnectionStatus::connecting);
        const VpnStatePtr unchanged = f.state();

        f.network({ConnectionKind::Wifi});
        settle();

        QCOMPARE(f.service->nodeRequests, 0);
        // The same pointer means no new state was published.
        QCOMPARE(f.state(), unchanged);
    }
};

QTEST_MAIN(VpnControllerTest)
#include "vpn_controller_test.moc"
