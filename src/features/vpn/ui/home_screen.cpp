/*
 * Backs the connection dashboard. Each rebuild reads the node list, the VPN state and the
 * subscription from their providers into plain fields, and every displayed property is derived
 * from those fields. The connect button's label, colour and action depend on both the node list
 * state and the connection status. User actions are forwarded to the holders as operations nobody
 * awaits, wrapped so their exceptions go no further.
 */
#include "features/vpn/ui/home_screen.h"

#include "app/app_router.h"
#include "core/error/app_exception.h"
#include "features/subscription/providers/subscription_provider.h"
#include "features/subscription/ui/subscription_badge.h"
#include "features/vpn/providers/node_provider.h"
#include "features/vpn/providers/vpn_provider.h"
#include "features/vpn/ui/widgets/connection_status_style.h"

#include <QPointer>

namespace vexo {

namespace {

// Runs a holder operation that nobody waits for; whatever it raises stays here.
QCoro::Task<void> detached(QCoro::Task<void> operation)
{
    try {
        co_await std::move(operation);
    } catch (...) {
    }
}

} // namespace

HomeScreen::HomeScreen(QObject *parent) : ScreenObject(parent), m_nodes(this)
{
    // Uses the badge text for no subscription, so the property is filled before the first rebuild.
    m_subscriptionText = subscriptionBadgeContent(std::nullopt).text;
}

void HomeScreen::rebuild()
{
    if (!isReady())
        return;
    const AsyncValue<NodeStatePtr> nodes = ref().watch(nodeProvider);
    const VpnStatePtr vpn = ref().watch(vpnProvider);
    const AsyncValue<SubscriptionStatePtr> subscription = ref().watch(subscriptionProvider);

    // Cleared on each rebuild so that a selection or message from an earlier state never lingers.
    m_selectedNode.reset();
    m_nodesErrorText.clear();
    if (const auto data = nodes.dataValue(); data && *data) {
        m_nodesState = QStringLiteral("data");
        // Passing the list held by the state lets the model tell a selection change from a new
        // list.
        m_nodes.setNodes((*data)->nodes, (*data)->selectedNodeId);
        m_selectedNode = (*data)->selectedNode();
    } else if (nodes.isError()) {
        m_nodesState = QStringLiteral("error");
        m_nodesErrorText = QStringLiteral("Unable to load nodes: ") + failureText(nodes.error());
        m_nodes.clear();
    } else {
        m_nodesState = QStringLiteral("loading");
        m_nodes.clear();
    }

    // A null state reads as disconnected with no error.
    m_status = vpn ? vpn->status : VpnConnectionStatus::disconnected;
    m_connectionError = vpn && vpn->errorMessage ? *vpn->errorMessage : QString();

    std::optional<SubscriptionState> shownSubscription;
    if (const auto data = subscription.dataValue(); data && *data)
        shownSubscription = **data;
    const SubscriptionBadgeContent badge = subscriptionBadgeContent(shownSubscription);
    m_subscriptionActive = badge.active;
    m_subscriptionText = badge.text;

    emit changed();
}

QString HomeScreen::statusLabel() const
{
    return connectionStatusStyle(m_status).indicatorLabel;
}

QColor HomeScreen::statusColor() const
{
    return connectionStatusStyle(m_status).color;
}

VpnConnectionStatus HomeScreen::buttonStatus() const
{
    // Example: a failed list while connected gives error, and so the Retry style.
    return m_nodesState == QLatin1String("error") ? VpnConnectionStatus::error : m_status;
}

bool HomeScreen::hasButtonAction() const
{
    if (m_nodesState == QLatin1String("error"))
        return true;
    // While loading, or with an empty list, there is nothing to act on.
    return m_nodesState == QLatin1String("data") && m_selectedNode.has_value();
}

QString HomeScreen::buttonLabel() const
{
    return connectionStatusStyle(buttonStatus()).buttonLabel;
}

QColor HomeScreen::buttonColor() const
{
    return connectionStatusStyle(buttonStatus()).color;
}

bool HomeScreen::buttonEnabled() const
{
    return connectButtonEnabled(buttonStatus(), hasButtonAction());
}

void HomeScreen::pressConnectButton()
{
    if (!isReady() || !buttonEnabled())
        return;
    // A failed list makes the button reload it instead of touching the connection.
    if (m_nodesState == QLatin1String("error")) {
        detached(ref().holder(nodeProvider).refresh());
        return;
    }
    // The holder keeps itself alive while the attempt runs.
    VpnController &vpn = ref().holder(vpnProvider);
    // Any status other than connected, including a connection error, starts a connect to the
    // selected node; this serves as the retry.
    if (m_status == VpnConnectionStatus::connected)
        detached(vpn.disconnect());
    else if (m_selectedNode)
        detached(vpn.connect(*m_selectedNode));
}

void HomeScreen::selectNode(const QString &id)
{
    if (isReady())
        ref().holder(nodeProvider).selectNode(id);
}

void HomeScreen::refresh()
{
    // m_refreshing stops a second pull from starting while one is under way.
    if (!isReady() || m_refreshing)
        return;
    refreshBoth();
}

QCoro::Task<void> HomeScreen::refreshBoth()
{
    // The screen may be destroyed while the refreshes run; the guard keeps the flag reset off a
    // dead object.
    QPointer<HomeScreen> self(this);
    m_refreshing = true;
    emit refreshingChanged();
    // Both start before either is awaited, so they run at the same time.
    QCoro::Task<void> nodes = detached(ref().holder(nodeProvider).refresh());
    QCoro::Task<void> subscription = detached(ref().holder(subscriptionProvider).refresh());
    co_await std::move(nodes);
    co_await std::move(subscription);
    if (!self)
        co_return;
    m_refreshing = false;
    emit refreshingChanged();
}

void HomeScreen::openSettings()
{
    go(QString::fromLatin1(AppRouter::settingsPath));
}

} // namespace vexo
