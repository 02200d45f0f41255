/*
 * Calls the service for the node list and for each node's tunnel configuration. A configuration
 * needs a device registered for that node. _ensureDevice first looks for one in device storage. If
 * none is stored, it generates a WireGuard key pair, registers a device with a POST and stores the
 * result, so later calls reuse it. The public methods wrap the private fetches in
 * ApiClient::guarded, and the anonymous-namespace helpers build the request body and query and
 * parse the node array.
 */
#include "features/vpn/data/node_service.h"

#include "core/api/api_client.h"
#include "core/api/api_endpoints.h"
#include "core/json/json_text.h"
#include "core/json/json_members.h"
#include "core/storage/secure_storage.h"
#include "features/vpn/data/wireguard_key_generator.h"

namespace vexo {

namespace {

const QString deviceName = QStringLiteral("VEXO windows device");
const QString devicePlatform = QStringLiteral("windows");

// Built outside any coroutine: braced member lists inside coroutines trip the compiler.
OrderedJsonObject registrationBody(const QString &nodeId, const WireGuardKeyPair &keys)
{
    // Both halves of the new key pair go to the service with the registration, the private key
    // included.
    return OrderedJsonObject{{QStringLiteral("node_id"), nodeId},
                             {QStringLiteral("name"), deviceName},
                             {QStringLiteral("platform"), devicePlatform},
                             {QStringLiteral("client_public_key"), keys.clientPublicKey},
                             {QStringLiteral("client_private_key"), keys.clientPrivateKey}};
}

HttpQuery configQuery(const QString &deviceId)
{
    return HttpQuery{{QStringLiteral("device_id"), deviceId}};
}

QList<VpnNode> nodesFromAnswer(const QJsonArray &data)
{
    QList<VpnNode> nodes;
    nodes.reserve(data.size());
    // Each element must be an object, and its index goes into the error text: a bad third element
    // reads as Element 2 of "data". The first element that fails, here or in VpnNode::fromJson,
    // fails the whole list.
    for (qsizetype i = 0; i < data.size(); ++i)
        nodes.push_back(VpnNode::fromJson(json::asObject(data.at(i), QStringLiteral("Element %1 of \"data\"").arg(i))));
    return nodes;
}

} // namespace

// Uses the secure device storage and the libsodium key generator; the three-argument constructor
// lets callers supply other implementations.
NodeService::NodeService(std::shared_ptr<ApiClient> client)
    : NodeService(std::move(client), std::make_shared<SecureVpnDeviceStorage>(),
                  std::make_shared<CryptographyWireGuardKeyGenerator>())
{
}

NodeService::NodeService(std::shared_ptr<ApiClient> client, std::shared_ptr<VpnDeviceStorage> deviceStorage,
                         std::shared_ptr<WireGuardKeyGenerator> keyGenerator)
    : _client(std::move(client)), _deviceStorage(std::move(deviceStorage)), _keyGenerator(std::move(keyGenerator))
{
}

QCoro::Task<QList<VpnNode>> NodeService::getNodes()
{
    co_return co_await ApiClient::guarded(fetchNodes());
}

QCoro::Task<QList<VpnNode>> NodeService::fetchNodes()
{
    // Copied for the same reason as in _ensureDevice: the service may be gone by the time the
    // request answers.
    const auto client = _client;
    const HttpResponse response = co_await client->httpClient().get(ApiEndpoints::nodes, {}, ExpectBody::Object);
    co_return nodesFromAnswer(readDataArray(response));
}

QCoro::Task<VpnConfig> NodeService::getNodeConfig(QString nodeId)
{
    co_return co_await ApiClient::guarded(fetchNodeConfig(std::move(nodeId)));
}

QCoro::Task<VpnConfig> NodeService::fetchNodeConfig(QString nodeId)
{
    const auto client = _client;
    const QString path = ApiEndpoints::nodeConfig(nodeId); // an id that is no path segment fails before anything is sent
    // Registration, when needed, happens before the configuration request, because the query needs
    // the device id.
    const StoredVpnDevice device = co_await _ensureDevice(nodeId);
    const HttpResponse response = co_await client->httpClient().get(path, configQuery(device.deviceId), ExpectBody::Object);
    co_return VpnConfig::fromJson(readDataObject(response));
}

QCoro::Task<StoredVpnDevice> NodeService::_ensureDevice(QString nodeId)
{
    // Copies: the service may go away while this waits.
    const auto client = _client;
    const auto storage = _deviceStorage;
    const auto keyGenerator = _keyGenerator;
    // A device already stored for this node ends the work here: no new keys and no second
    // registration.
    if (std::optional<StoredVpnDevice> stored = co_await storage->readDevice(nodeId))
        co_return *stored;

    const WireGuardKeyPair keys = co_await keyGenerator->generate();
    const HttpResponse response = co_await client->httpClient().post(ApiEndpoints::devices,
                                                                      registrationBody(nodeId, keys), ExpectBody::Object);
    // The answer's data object must carry a string id. Otherwise requiredString throws before
    // anything is saved, and the next call registers again with fresh keys.
    const QString deviceId = json::requiredString(readDataObject(response), QStringLiteral("id"));
    const StoredVpnDevice device{nodeId, deviceId, keys.clientPublicKey, keys.clientPrivateKey};
    // Saved only after a successful registration, with the same keys that were sent to the
    // service.
    co_await storage->saveDevice(device);
    co_return device;
}

} // namespace vexo
