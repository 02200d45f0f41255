#pragma once

#include "core/registry/provider_registry.h"
#include "features/vpn/data/node_service.h"

#include <QList>

#include <memory>
#include <optional>

namespace vexo {

// The node list in the service's order, and the node the user picked.
struct NodeState {
    QList<VpnNode> nodes;
    std::optional<QString> selectedNodeId;

    // The picked node; the first node when the pick is not listed; none for an empty list.
    std::optional<VpnNode> selectedNode() const;
    // The same list (shared, not copied) with another pick.
    NodeState copyWith(std::optional<QString> selectedNodeId) const { return {nodes, std::move(selectedNodeId)}; }
};
using NodeStatePtr = std::shared_ptr<const NodeState>;

class NodeController : public AsyncStateHolder<NodeStatePtr> {
public:
    QCoro::Task<NodeStatePtr> build() override;
    // Loads the list again and selects its first node; never raises.
    QCoro::Task<void> refresh();
    // Picks a listed node; ignored unless the list is loaded and has that id.
    void selectNode(const QString &id);

private:
    std::shared_ptr<NodeService> _service() const;
};

extern const Provider<std::shared_ptr<NodeService>> nodeServiceProvider;
extern const AsyncStateHolderProvider<NodeController> nodeProvider;

} // namespace vexo
