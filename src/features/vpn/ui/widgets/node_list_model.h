#pragma once

// The rows of the node list: one per node, in the service's order, with the selection. A new
// selection on the same list changes two rows, not the whole list.

#include "features/vpn/data/vpn_node.h"

#include <QAbstractListModel>
#include <QList>
#include <QtQml/qqmlregistration.h>

#include <optional>

namespace vexo {

class NodeListModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Made by the dashboard")

public:
    enum Role { NodeIdRole = Qt::UserRole + 1, NameRole, CountryCodeRole, AvatarTextRole, SelectedRole, FirstRole };

    using QAbstractListModel::QAbstractListModel;

    void setNodes(const QList<VpnNode> &nodes, const std::optional<QString> &selectedId);
    void clear();

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

private:
    int rowOf(const std::optional<QString> &id) const;

    QList<VpnNode> m_nodes;
    std::optional<QString> m_selectedId;
};

} // namespace vexo
