/*
 * Holds the VPN node list as asynchronous state. The service provider builds a NodeService from
 * the API client, and the controller loads the list through it and selects the list's first node.
 * A refresh shows a loading state before the new list or its failure arrives. Selecting a node
 * swaps in a new state that shares the same list.
 */
#include "features/vpn/providers/node_provider.h"

#include "core/registry/guarded_run.h"
#include "features/auth/providers/auth_provider.h"

namespace vexo {

const Provider<std::shared_ptr<NodeService>> nodeServiceProvider{
    "nodeServiceProvider", [](Ref &ref) { return std::make_shared<NodeService>(ref.watch(apiClientProvider)); }};

const AsyncStateHolderProvider<NodeController> nodeProvider{"nodeProvider"};

// The first node is used both when no pick is set and when the picked id is not in the list; for
// example, a pick of "b" over nodes [a, c] gives a.
std::optional<VpnNode> NodeState::selectedNode() const
{
    if (selectedNodeId) {
        for (const VpnNode &node : nodes) {
            if (node.id == *selectedNodeId)
                return node;
        }
    }
    if (nodes.isEmpty())
        return std::nullopt;
    return nodes.first();
}

std::shared_ptr<NodeService> NodeController::_service() const
{
    return ref().read(nodeServiceProvider);
}

QCoro::Task<NodeStatePtr> NodeController::build()
{
    const QList<VpnNode> nodes = co_await _service()->getNodes();
    std::optional<QString> selected;
    if (!nodes.isEmpty())
        selected = nodes.first().id;
    co_return std::make_shared<const NodeState>(NodeState{nodes, selected});
}

QCoro::Task<void> NodeController::refresh()
{
    const auto self = keepAlive();
    // Set first so that watchers see loading until the new list or its failure lands.
    setState(AsyncValue<NodeStatePtr>::loading());
    setState(co_await guardedRun(build()));
}

void NodeController::selectNode(const QString &id)
{
    const auto current = state().dataValue();
    if (!current || !*current)
        return;
    const NodeState &nodes = **current;
    const bool listed = std::any_of(nodes.nodes.begin(), nodes.nodes.end(), [&](const VpnNode &n) { return n.id == id; });
    if (!listed)
        return;
    setState(AsyncValue<NodeStatePtr>::data(std::make_shared<const NodeState>(nodes.copyWith(id))));
}

} // namespace vexo
