#pragma once

#include "core/error/app_exception.h"
#include "core/registry/provider_registry.h"
#include "features/vpn/data/vpn_node.h"
#include "features/vpn/platform/vpn_connection_status.h"
#include "features/vpn/platform/vpn_platform.h"
#include "features/vpn/providers/connectivity_changes.h"

#include <QMetaObject>

#include <memory>
#include <optional>

namespace vexo {

// The tunnel as the user sees it.
struct VpnState {
    VpnConnectionStatus status = VpnConnectionStatus::disconnected;
    std::optional<QString> connectedNodeId;
    std::optional<QString> errorMessage;

    // A copy with another status; the node id is replaced only when one is given.
    VpnState copyWith(VpnConnectionStatus newStatus, std::optional<QString> newNodeId = std::nullopt,
                      bool clearError = false) const;
};
// Every update is a new value: states compare by identity.
using VpnStatePtr = std::shared_ptr<const VpnState>;

// Disconnected, no node, no error: the first state and the state after a disconnect.
const VpnStatePtr &cleanVpnState();

// The remembered node of an automatic reconnection is no longer offered by the service.
class NodeNotFoundFailure : public OperationalFailure {
public:
    explicit NodeNotFoundFailure(const QString &nodeId);
};

// Each operation keeps the controller alive until it has ended.
class VpnController : public StateHolder<VpnStatePtr> {
public:
    VpnStatePtr build() override;

    // Both end when the attempt has ended and never raise; a failure becomes the error state.
    QCoro::Task<void> connect(VpnNode node);
    QCoro::Task<void> disconnect();

    bool manualDisconnect() const { return m_manualDisconnect; }

private:
    QCoro::Task<void> attemptConnect(VpnNode node);
    QCoro::Task<void> attemptDisconnect();
    QCoro::Task<void> _handleConnectivityChange(QList<ConnectionKind> kinds);
    QCoro::Task<void> reconnect(QString rememberedId);
    void set(VpnState next);
    void cancelSubscriptions();

    std::unique_ptr<VpnStatusStream> m_statusSubscription;
    QMetaObject::Connection m_connectivitySubscription;
    bool m_manualDisconnect = false;
};

extern const Provider<std::shared_ptr<VpnPlatform>> vpnPlatformProvider;
extern const Provider<std::shared_ptr<ConnectivityChanges>> connectivityChangesProvider;
extern const Provider<bool> autoReconnectEnabledProvider;
extern const StateHolderProvider<VpnController> vpnProvider;

} // namespace vexo
