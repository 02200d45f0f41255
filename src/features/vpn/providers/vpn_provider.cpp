/*
 * Drives the tunnel state the user sees. Connect and disconnect requests, platform status updates
 * and network changes all end as a new immutable VpnState. build subscribes to the platform's
 * status stream and to connectivity changes, and both subscriptions are cancelled on dispose. A
 * connection attempt fetches the node's config from the node service and hands it to the platform.
 * After a drop the user did not ask for, the returning network triggers a reconnect to the
 * remembered node when auto-reconnect is on.
 */
#include "features/vpn/providers/vpn_provider.h"

#include "features/settings/providers/settings_provider.h"
#include "features/vpn/providers/node_provider.h"

#include <algorithm>

namespace vexo {

const Provider<std::shared_ptr<VpnPlatform>> vpnPlatformProvider{
    "vpnPlatformProvider", [](Ref &) { return VpnPlatform::forCurrentPlatform(); }};

const Provider<std::shared_ptr<ConnectivityChanges>> connectivityChangesProvider{
    "connectivityChangesProvider",
    [](Ref &) -> std::shared_ptr<ConnectivityChanges> { return std::make_shared<SystemConnectivityChanges>(); }};

const Provider<bool> autoReconnectEnabledProvider{"autoReconnectEnabledProvider", [](Ref &ref) {
    // On while the settings load or when they failed to load.
    const auto settings = ref.watch(settingsProvider);
    const auto loaded = settings.dataValue();
    // A loaded, non-null settings value decides; anything else gives true.
    return loaded && *loaded ? (*loaded)->autoReconnect : true;
}};

const StateHolderProvider<VpnController> vpnProvider{"vpnProvider"};

VpnState VpnState::copyWith(VpnConnectionStatus newStatus, std::optional<QString> newNodeId, bool clearError) const
{
    // Example: {connected, a, no error} copied with (disconnecting) gives {disconnecting, a, no
    // error}. A given id replaces a, and an existing error survives unless clearError is set.
    return VpnState{newStatus, newNodeId ? std::move(newNodeId) : connectedNodeId,
                    clearError ? std::nullopt : errorMessage};
}

const VpnStatePtr &cleanVpnState()
{
    // Created once and returned by reference, so every reset hands out the same pointer.
    static const VpnStatePtr clean = std::make_shared<const VpnState>();
    return clean;
}

NodeNotFoundFailure::NodeNotFoundFailure(const QString &nodeId)
    : OperationalFailure(QStringLiteral("The server \"%1\" is no longer available").arg(nodeId))
{
}

VpnStatePtr VpnController::build()
{
    m_statusSubscription = ref().read(vpnPlatformProvider)->watchStatus();
    // A platform status keeps the remembered node id and clears the error. A drop the platform
    // reports therefore leaves the id that the connectivity handler needs for reconnecting.
    QObject::connect(m_statusSubscription.get(), &VpnStatusStream::status, m_statusSubscription.get(),
                     [this](VpnConnectionStatus status) { set(state()->copyWith(status, std::nullopt, true)); });

    const auto connectivity = ref().read(connectivityChangesProvider);
    m_connectivitySubscription = QObject::connect(
        connectivity.get(), &ConnectivityChanges::changed, connectivity.get(),
        [this](const QList<ConnectionKind> &kinds) { _handleConnectivityChange(kinds); });

    // Both lambdas capture this, so the subscriptions must end when the holder is disposed.
    ref().onDispose([this] { cancelSubscriptions(); });
    return cleanVpnState();
}

void VpnController::cancelSubscriptions()
{
    if (m_statusSubscription) {
        m_statusSubscription->cancel();
        m_statusSubscription.reset();
    }
    if (m_connectivitySubscription)
        QObject::disconnect(m_connectivitySubscription);
}

void VpnController::set(VpnState next)
{
    setState(std::make_shared<const VpnState>(std::move(next)));
}

QCoro::Task<void> VpnController::connect(VpnNode node)
{
    const auto self = keepAlive();
    // Started from the interface without waiting: nothing may escape.
    try {
        co_await attemptConnect(std::move(node));
    } catch (...) {
    }
}

QCoro::Task<void> VpnController::disconnect()
{
    const auto self = keepAlive();
    try {
        co_await attemptDisconnect();
    } catch (...) {
    }
}

QCoro::Task<void> VpnController::attemptConnect(VpnNode node)
{
    const VpnConnectionStatus status = state()->status;
    // Attempts made while connecting or disconnecting are dropped, not queued.
    if (status == VpnConnectionStatus::connecting || status == VpnConnectionStatus::disconnecting)
        co_return;
    // A new attempt clears the manual flag, so later network changes may reconnect again.
    m_manualDisconnect = false;
    set(state()->copyWith(VpnConnectionStatus::connecting, node.id, true));

    std::exception_ptr failure;
    try {
        const auto service = ref().read(nodeServiceProvider);
        const VpnConfig config = co_await service->getNodeConfig(node.id);
        const auto platform = ref().read(vpnPlatformProvider);
        co_await platform->connect(config);
        set(state()->copyWith(VpnConnectionStatus::connected, node.id, true));
    } catch (...) {
        failure = std::current_exception();
    }
    // Any failure, from the config fetch or from the platform, replaces the whole state: the error
    // status, the attempted node and the failure's text.
    if (failure)
        set(VpnState{VpnConnectionStatus::error, node.id, failureText(failure)});
}

QCoro::Task<void> VpnController::attemptDisconnect()
{
    const VpnConnectionStatus status = state()->status;
    if (status == VpnConnectionStatus::connecting || status == VpnConnectionStatus::disconnecting)
        co_return;
    // Marks the disconnect as requested, which blocks automatic reconnection until the next
    // connect.
    m_manualDisconnect = true;
    set(state()->copyWith(VpnConnectionStatus::disconnecting));

    std::exception_ptr failure;
    try {
        const auto platform = ref().read(vpnPlatformProvider);
        co_await platform->disconnect();
        // Success returns to the shared clean state, which drops the node id and any error.
        setState(cleanVpnState());
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        set(VpnState{VpnConnectionStatus::error, state()->connectedNodeId, failureText(failure)});
}

QCoro::Task<void> VpnController::_handleConnectivityChange(QList<ConnectionKind> kinds)
{
    const auto self = keepAlive();
    try {
        if (!ref().read(autoReconnectEnabledProvider) || m_manualDisconnect)
            co_return;
        const VpnStatePtr current = state();
        if (current->status != VpnConnectionStatus::disconnected || !current->connectedNodeId)
            co_return;
        // Example: a drop reported by the platform leaves {disconnected, a}. Kinds [None] then do
        // nothing, while a list with any other kind reconnects to a.
        const bool hasNetwork = std::any_of(kinds.begin(), kinds.end(),
                                            [](ConnectionKind kind) { return kind != ConnectionKind::None; });
        if (!hasNetwork)
            co_return;
        co_await reconnect(*current->connectedNodeId);
    } catch (...) {
    }
}

QCoro::Task<void> VpnController::reconnect(QString rememberedId)
{
    std::optional<VpnNode> node;
    std::exception_ptr failure;
    try {
        const auto service = ref().read(nodeServiceProvider);
        const QList<VpnNode> nodes = co_await service->getNodes();
        // The remembered id is looked up in a freshly fetched list. If the service no longer
        // offers that node, NodeNotFoundFailure is thrown and ends as an error state for that id.
        const auto found = std::find_if(nodes.begin(), nodes.end(), [&](const VpnNode &n) { return n.id == rememberedId; });
        if (found == nodes.end())
            throw NodeNotFoundFailure(rememberedId);
        node = *found;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        set(VpnState{VpnConnectionStatus::error, rememberedId, failureText(failure)});
        co_return;
    }
    co_await attemptConnect(*node);
}

} // namespace vexo
