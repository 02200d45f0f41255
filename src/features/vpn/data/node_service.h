#pragma once

#include "features/vpn/data/vpn_config.h"
#include "features/vpn/data/vpn_node.h"

#include <QList>

#include <qcoro/qcorotask.h>

#include <memory>

namespace vexo {

class ApiClient;
class VpnDeviceStorage;
class WireGuardKeyGenerator;
struct StoredVpnDevice;

// The node list, and this device's registration and tunnel configuration per node.
class NodeService {
public:
    explicit NodeService(std::shared_ptr<ApiClient> client);
    NodeService(std::shared_ptr<ApiClient> client, std::shared_ptr<VpnDeviceStorage> deviceStorage,
                std::shared_ptr<WireGuardKeyGenerator> keyGenerator);
    virtual ~NodeService() = default;

    // The nodes in the service's order. Raises AppException on any failure.
    virtual QCoro::Task<QList<VpnNode>> getNodes();
    // The node's configuration, registering this device for the node first if needed.
    virtual QCoro::Task<VpnConfig> getNodeConfig(QString nodeId);

private:
    QCoro::Task<StoredVpnDevice> _ensureDevice(QString nodeId);
    QCoro::Task<QList<VpnNode>> fetchNodes();
    QCoro::Task<VpnConfig> fetchNodeConfig(QString nodeId);

    std::shared_ptr<ApiClient> _client;
    std::shared_ptr<VpnDeviceStorage> _deviceStorage;
    std::shared_ptr<WireGuardKeyGenerator> _keyGenerator;
};

} // namespace vexo
