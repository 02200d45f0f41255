/*
 * Exposes the node list to QML as a list model with one row per node and roles for id, name,
 * country, avatar text, selection and first row. setNodes resets the whole model for a new list.
 * When the same shared list comes back with another selection, it signals only the affected rows.
 */
#include "features/vpn/ui/widgets/node_list_model.h"

namespace vexo {

void NodeListModel::setNodes(const QList<VpnNode> &nodes, const std::optional<QString> &selectedId)
{
    // A selection on the list already shown: only the two rows concerned change.
    if (nodes.isSharedWith(m_nodes) && !m_nodes.isEmpty()) {
        if (selectedId == m_selectedId)
            return;
        const int before = rowOf(m_selectedId);
        m_selectedId = selectedId;
        const int after = rowOf(m_selectedId);
        // Example: moving the pick from row 0 to row 2 signals rows 0 and 2. An id that is not
        // listed gives -1 and is skipped.
        for (int row : {before, after}) {
            if (row >= 0)
                emit dataChanged(index(row), index(row), {SelectedRole});
        }
        return;
    }
    beginResetModel();
    m_nodes = nodes;
    m_selectedId = selectedId;
    endResetModel();
}

void NodeListModel::clear()
{
    // Skips the reset when nothing is shown; in that case the stored pick is left as it was.
    if (m_nodes.isEmpty())
        return;
    beginResetModel();
    m_nodes.clear();
    m_selectedId.reset();
    endResetModel();
}

int NodeListModel::rowOf(const std::optional<QString> &id) const
{
    if (!id)
        return -1;
    for (int row = 0; row < m_nodes.size(); ++row) {
        if (m_nodes.at(row).id == *id)
            return row;
    }
    return -1;
}

int NodeListModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(m_nodes.size());
}

QVariant NodeListModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= m_nodes.size())
        return {};
    const VpnNode &node = m_nodes.at(index.row());
    switch (role) {
    case NodeIdRole:
        return node.id;
    case NameRole:
        return node.nameEn;
    case CountryCodeRole:
        return node.countryCode;
    case AvatarTextRole:
        // Falls back to the country code when the node has no flag emoji.
        return node.flagEmoji.value_or(node.countryCode);
    case SelectedRole:
        return m_selectedId && *m_selectedId == node.id;
    case FirstRole:
        return index.row() == 0;
    default:
        return {};
    }
}

QHash<int, QByteArray> NodeListModel::roleNames() const
{
    return {{NodeIdRole, "nodeId"},           {NameRole, "nameEn"},           {CountryCodeRole, "countryCode"},
            {AvatarTextRole, "avatarText"}, {SelectedRole, "selected"}, {FirstRole, "first"}};
}

} // namespace vexo
