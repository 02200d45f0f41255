// The node list, the selection, and device provisioning: against the development server where
// it can answer, and a scripted server for the answers it never gives.

#include "client_overrides.h"
#include "dev_server_process.h"
#include "http_fixture.h"
#include "task_wait.h"

#include "core/storage/secure_storage.h"
#include "features/vpn/providers/node_provider.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QtTest>

using namespace vexo;

namespace {

// Account that the development server is seeded with; used only by signInToDevServer.
const QString demoEmail = QStringLiteral("demo@vexo.test");
const QString demoPassword = QStringLiteral("vexo-demo-2024");

// Puts the id and sortOrder into nameEn as well, so a test can tell duplicates apart by name:
// nodeJson("b", 2) gives nameEn "Node b 2" and sortOrder 2.
QByteArray nodeJson(const QString &id, int sortOrder)
{
    return QStringLiteral(R"({"id":"%1","nameZh":"节点","nameEn":"Node %1 %2","countryCode":"SG","status":"online","sortOrder":%2})")
        .arg(id)
        .arg(sortOrder)
        .toUtf8();
}

// Wraps the payload under a data key with status 200, the envelope the node service reads.
FixtureAnswer data(const QByteArray &json)
{
    return FixtureAnswer::json(200, "{\"data\":" + json + "}");
}

// Each registry gets a real QtTimerSource and an API client override pointing at the given base
// URL, so the same provider graph talks to either the scripted fixture or the development server.
std::unique_ptr<Registry> registryAt(const QString &baseUrl)
{
    return std::make_unique<Registry>(std::make_shared<QtTimerSource>(),
                                      std::vector<ProviderOverride>{apiClientAt(baseUrl)});
}

AsyncValue<NodeStatePtr> loadedNodes(Registry &registry)
{
    // The first read starts the load; the wait then polls until the state leaves loading, and
    // after 5 seconds qFatal stops the whole test run.
    registry.read(nodeProvider);
    if (!QTest::qWaitFor([&] { return !registry.read(nodeProvider).isLoading(); }, 5000))
        qFatal("The node list never loaded");
    return registry.read(nodeProvider);
}

QStringList idsOf(const NodeState &state)
{
    QStringList ids;
    for (const VpnNode &node : state.nodes)
        ids << node.id;
    return ids;
}

// Removes the stored device record for the node, whose key is vpn_device_ followed by the node id,
// so the next getNodeConfig has to register again.
void forgetDevice(const QString &nodeId)
{
    waitForTask(KeychainKeyValueStore::shared()->remove(QStringLiteral("vpn_device_") + nodeId));
}

} // namespace

class NodeServiceTest : public QObject {
    Q_OBJECT

private:
    // Holds the development server's sqlite file; members are destroyed in reverse order, so this
    // directory outlives the server process that uses it.
    QTemporaryDir m_dir;
    std::unique_ptr<DevServerProcess> m_server;
    HttpFixture m_fixture;

    void signInToDevServer(Registry &registry)
    {
        // A failing QVERIFY returns only from this helper and records the failure; the calling
        // test goes on running.
        QVERIFY(waitForTask(registry.holder(authProvider).login(demoEmail, demoPassword)));
    }

private Q_SLOTS:
    void initTestCase()
    {
        // Started once for the whole test case; if it fails to start, the server's output becomes
        // the failure message.
        m_server = std::make_unique<DevServerProcess>(m_dir.filePath(QStringLiteral("dev.sqlite")),
                                                      qEnvironmentVariable("VEXO_DEV_SERVER_SEED"));
        QVERIFY2(m_server->start(), m_server->output().constData());
    }

    void init()
    {
        // Every test starts signed out and with an empty request log, so request counts and order
        // refer to that test alone.
        waitForTask(SecureTokenStorage().clearTokens());
        m_fixture.clearRequests();
    }

    void nodesKeepTheServiceOrderAndTheFirstIsSelected()
    {
        m_fixture.setHandler([](const RecordedRequest &) {
            // Service order b (9), a (1), c (5) is not sorted by sortOrder; the list keeps that
            // order and the first element, b, is selected.
            return data("[" + nodeJson("b", 9) + "," + nodeJson("a", 1) + "," + nodeJson("c", 5) + "]");
        });
        auto registry = registryAt(m_fixture.baseUrl());
        const auto state = loadedNodes(*registry);
        QCOMPARE(idsOf(**state.value()), (QStringList{"b", "a", "c"}));
        QCOMPARE((*state.dataValue())->selectedNodeId, std::optional<QString>("b"));
    }

    void oneBadNodeFailsTheList_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("expected");
        const QByteArray good = nodeJson("a", 1);
        // Each row pairs a malformed body with text the error message must contain, naming the
        // field or element at fault; one bad element after a good one is enough to reject the
        // whole list.
        QTest::newRow("sortOrder fraction") << "{\"data\":[" + good + R"(,{"id":"x","nameZh":"z","nameEn":"e","countryCode":"c","status":"s","sortOrder":1.5}]})" << "\"sortOrder\"";
        QTest::newRow("isPremium text") << "{\"data\":[" + good + R"(,{"id":"x","nameZh":"z","nameEn":"e","countryCode":"c","status":"s","isPremium":"yes"}]})" << "\"isPremium\"";
        QTest::newRow("status missing") << "{\"data\":[" + good + R"(,{"id":"x","nameZh":"z","nameEn":"e","countryCode":"c"}]})" << "\"status\"";
        QTest::newRow("element not object") << "{\"data\":[" + good + ",\"x\"]}" << "Element 1";
        QTest::newRow("data missing") << QByteArray("{}") << "\"data\"";
        QTest::newRow("data null") << QByteArray("{\"data\":null}") << "\"data\"";
        QTest::newRow("data object") << QByteArray("{\"data\":{}}") << "\"data\"";
        QTest::newRow("data text") << QByteArray("{\"data\":\"nodes\"}") << "\"data\"";
    }

    void oneBadNodeFailsTheList()
    {
        QFETCH(QByteArray, body);
        QFETCH(QString, expected);
        m_fixture.setHandler([body](const RecordedRequest &) { return FixtureAnswer::json(200, body); });
        auto registry = registryAt(m_fixture.baseUrl());
        try {
            // Calls the service directly, so the AppException reaches this catch instead of ending
            // up in the provider's error state.
            waitForTask(registry->read(nodeServiceProvider)->getNodes());
            QFAIL("the list was accepted");
        } catch (const AppException &e) {
            QVERIFY2(e.message().contains(expected), qPrintable(e.message()));
            // The response status was 200, so a parse failure carries no status code.
            QVERIFY(!e.statusCode());
        }
    }

    void emptyListSelectsNothing()
    {
        m_fixture.setHandler([](const RecordedRequest &) { return data("[]"); });
        auto registry = registryAt(m_fixture.baseUrl());
        const NodeStatePtr state = *loadedNodes(*registry).dataValue();
        QVERIFY(state->nodes.isEmpty());
        QVERIFY(!state->selectedNodeId);
        // With no nodes, neither an id nor a node is selected.
        QVERIFY(!state->selectedNode());
    }

    void selectionRules()
    {
        m_fixture.setHandler([](const RecordedRequest &) {
            // Two nodes share id b, with sortOrder 2 and 3, so the nameEn of the selected node
            // shows which duplicate is resolved.
            return data("[" + nodeJson("a", 1) + "," + nodeJson("b", 2) + "," + nodeJson("b", 3) + "]");
        });
        auto registry = registryAt(m_fixture.baseUrl());
        auto &nodes = registry->holder(nodeProvider);
        const NodeStatePtr first = *loadedNodes(*registry).dataValue();

        nodes.selectNode(QStringLiteral("zzz"));
        // Selecting an id that is not in the list leaves the provider holding the very same state
        // pointer.
        QCOMPARE(*registry->read(nodeProvider).dataValue(), first); // not even a new value

        nodes.selectNode(QStringLiteral("b"));
        const NodeStatePtr picked = *registry->read(nodeProvider).dataValue();
        QCOMPARE(picked->selectedNodeId, std::optional<QString>("b"));
        // Equal constData pointers show that the node list is implicitly shared between states,
        // not copied on each selection.
        QVERIFY(picked->nodes.constData() == first->nodes.constData()); // the same list, shared
        QCOMPARE(picked->selectedNode()->nameEn, QStringLiteral("Node b 2")); // the first of two equal ids

        // Picking the picked node again still sets a new state.
        nodes.selectNode(QStringLiteral("b"));
        const NodeStatePtr again = *registry->read(nodeProvider).dataValue();
        QVERIFY(again != picked);
        QCOMPARE(again->selectedNodeId, std::optional<QString>("b"));
        QVERIFY(again->nodes.constData() == first->nodes.constData());

        // A refresh selects the first node again; a pick while it reloads is ignored.
        auto refreshing = nodes.refresh();
        nodes.selectNode(QStringLiteral("b"));
        waitForTask(std::move(refreshing));
        QCOMPARE((*registry->read(nodeProvider).dataValue())->selectedNodeId, std::optional<QString>("a"));
    }

    void firstConfigurationRegistersOnceLaterOnesOnlyFetch()
    {
        forgetDevice(QStringLiteral("n1"));
        // POST is the device registration and answers 201 with id dev-7; every other request gets
        // the configuration, so a first configuration makes exactly two requests in that order.
        m_fixture.setHandler([](const RecordedRequest &request) {
            if (request.method == "POST")
                return FixtureAnswer::json(201, R"({"data":{"id":"dev-7","name":"VEXO windows device"}})");
            return data(R"({"device_id":"dev-7","server_address":"203.0.113.5:51820","wg_config":"[Interface]\nPrivateKey = x\n"})");
        });
        auto registry = registryAt(m_fixture.baseUrl());
        auto service = registry->read(nodeServiceProvider);

        const VpnConfig config = waitForTask(service->getNodeConfig(QStringLiteral("n1")));
        QCOMPARE(config.serverAddress, QStringLiteral("203.0.113.5:51820"));
        QCOMPARE(m_fixture.requests().size(), 2);
        const RecordedRequest registration = m_fixture.requests()[0];
        QCOMPARE(registration.target, QByteArray("/v1/user/devices"));
        const auto stored = waitForTask(SecureVpnDeviceStorage().readDevice(QStringLiteral("n1")));
        QVERIFY(stored);
        // The registration body carries the key pair the client generated and stored locally;
        // building the expected body from the stored record ties what was sent to what was kept.
        QCOMPARE(registration.body,
                 QStringLiteral(R"({"node_id":"n1","name":"VEXO windows device","platform":"windows","client_public_key":"%1","client_private_key":"%2"})")
                     .arg(stored->clientPublicKey, stored->clientPrivateKey)
                     .toUtf8());
        QCOMPARE(stored->deviceId, QStringLiteral("dev-7"));
        // The configuration fetch passes the device id returned by the registration as a query
        // parameter.
        QCOMPARE(m_fixture.requests()[1].target, QByteArray("/v1/nodes/n1/config?device_id=dev-7"));

        m_fixture.clearRequests();
        waitForTask(service->getNodeConfig(QStringLiteral("n1")));
        // With a stored device, a second call skips registration and sends a single GET.
        QCOMPARE(m_fixture.requests().size(), 1);
        QCOMPARE(m_fixture.requests()[0].method, QByteArray("GET"));
    }

    // The connection may drop the service while a configuration request is under way.
    void configurationRequestOutlivesTheService()
    {
        forgetDevice(QStringLiteral("n3"));
        m_fixture.setHandler([](const RecordedRequest &request) {
            if (request.method == "POST")
                return FixtureAnswer::json(201, R"({"data":{"id":"dev-9"}})");
            return data(R"({"server_address":"a","wg_config":"b"})");
        });
        // The unique_ptr returned by registryAt is a temporary destroyed at the end of this full
        // expression, right after getNodeConfig has started, so the task has to keep what it needs
        // alive without the registry.
        QCoro::Task<VpnConfig> request = [](Registry *registry) {
            return registry->read(nodeServiceProvider)->getNodeConfig(QStringLiteral("n3"));
        }(registryAt(m_fixture.baseUrl()).get());
        QCOMPARE(waitForTask(std::move(request)).wgConfig, QStringLiteral("b"));
        // The device id from the registration was stored even though the registry was already
        // gone.
        QCOMPARE(waitForTask(SecureVpnDeviceStorage().readDevice(QStringLiteral("n3")))->deviceId, QStringLiteral("dev-9"));
    }

    void failedConfigurationKeepsTheRegistration()
    {
        forgetDevice(QStringLiteral("n2"));
        m_fixture.setHandler([](const RecordedRequest &request) {
            if (request.method == "POST")
                return FixtureAnswer::json(201, R"({"data":{"id":"dev-8"}})");
            // Registration succeeds but the configuration answers 503; the message from the body
            // and the status code both surface in the AppException.
            return FixtureAnswer::json(503, R"({"message":"Node is restarting"})");
        });
        auto registry = registryAt(m_fixture.baseUrl());
        try {
            waitForTask(registry->read(nodeServiceProvider)->getNodeConfig(QStringLiteral("n2")));
            QFAIL("no failure");
        } catch (const AppException &e) {
            QCOMPARE(e.message(), QStringLiteral("Node is restarting"));
            QCOMPARE(e.statusCode(), std::optional<int>(503));
        }
        // The device record from the registration stays stored after the configuration failure.
        QCOMPARE(waitForTask(SecureVpnDeviceStorage().readDevice(QStringLiteral("n2")))->deviceId, QStringLiteral("dev-8"));
    }

    void nodeIdIsOnePathSegment()
    {
        // The id contains slash, dot and query characters; the keychain key uses it unchanged.
        forgetDevice(QStringLiteral("../user/subscription?x"));
        m_fixture.setHandler([](const RecordedRequest &request) {
            if (request.method == "POST")
                return FixtureAnswer::json(201, R"({"data":{"id":"d"}})");
            return data(R"({"server_address":"a","wg_config":"b"})");
        });
        auto registry = registryAt(m_fixture.baseUrl());
        waitForTask(registry->read(nodeServiceProvider)->getNodeConfig(QStringLiteral("../user/subscription?x")));
        // The id is percent-encoded into one path segment, slash as %2F and question mark as %3F,
        // so the request stays under the node's config path instead of reaching another route.
        QCOMPARE(m_fixture.requests().last().path(), QByteArray("/v1/nodes/..%2Fuser%2Fsubscription%3Fx/config"));
    }

    void devServerConfigurationUsesTheStoredKeysEvenAfterTheServiceForgetsTheDevice()
    {
        const QString nodeId = QStringLiteral("sg-singapore");
        forgetDevice(nodeId);
        // Runs against the real development server, which needs a signed-in user before it answers
        // node requests.
        auto registry = registryAt(m_server->baseUrl().toString());
        signInToDevServer(*registry);
        auto service = registry->read(nodeServiceProvider);
        const VpnConfig config = waitForTask(service->getNodeConfig(nodeId));
        const auto stored = waitForTask(SecureVpnDeviceStorage().readDevice(nodeId));
        // The server builds the configuration from the locally stored private key and adds a
        // [Peer] section.
        QVERIFY(config.wgConfig.contains(QStringLiteral("PrivateKey = ") + stored->clientPrivateKey));
        QVERIFY(config.wgConfig.contains(QStringLiteral("[Peer]")));

        // A service with a fresh database knows nothing of the device; the record is still used.
        QTemporaryDir otherDir;
        // A second server process with a new sqlite file and the same seed knows the demo user but
        // not the device registered on the first.
        DevServerProcess forgetful(otherDir.filePath(QStringLiteral("dev.sqlite")), qEnvironmentVariable("VEXO_DEV_SERVER_SEED"));
        QVERIFY(forgetful.start());
        auto second = registryAt(forgetful.baseUrl().toString());
        signInToDevServer(*second);
        // That server rejects the configuration, and afterwards the stored device id and private
        // key are the same as before, so the failure neither replaced nor removed the record.
        QVERIFY_THROWS_EXCEPTION(AppException, waitForTask(second->read(nodeServiceProvider)->getNodeConfig(nodeId)));
        const auto after = waitForTask(SecureVpnDeviceStorage().readDevice(nodeId));
        QCOMPARE(after->deviceId, stored->deviceId);
        QCOMPARE(after->clientPrivateKey, stored->clientPrivateKey);
    }
};

QTEST_GUILESS_MAIN(NodeServiceTest)
#include "node_service_test.moc"
