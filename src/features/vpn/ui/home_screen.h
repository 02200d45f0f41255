#pragma once

// The object behind the connection dashboard: watches the nodes, the connection and the
// subscription, and forwards the user's actions to their state holders.

#include "app/screen_object.h"
#include "features/vpn/platform/vpn_connection_status.h"
#include "features/vpn/ui/widgets/node_list_model.h"

#include <QColor>
#include <QString>

#include <qcoro/qcorotask.h>

namespace vexo {

class HomeScreen : public vexo::ScreenObject {
    Q_OBJECT
    QML_ELEMENT
    // "loading", "data" or "error": the state of the node list.
    Q_PROPERTY(QString nodesState READ nodesState NOTIFY changed)
    Q_PROPERTY(QString nodesErrorText READ nodesErrorText NOTIFY changed)
    Q_PROPERTY(vexo::NodeListModel *nodes READ nodes CONSTANT)
    Q_PROPERTY(QString statusLabel READ statusLabel NOTIFY changed)
    Q_PROPERTY(QColor statusColor READ statusColor NOTIFY changed)
    Q_PROPERTY(QString buttonLabel READ buttonLabel NOTIFY changed)
    Q_PROPERTY(QColor buttonColor READ buttonColor NOTIFY changed)
    Q_PROPERTY(bool buttonEnabled READ buttonEnabled NOTIFY changed)
    // The failure of the last connection attempt; empty when there is none.
    Q_PROPERTY(QString connectionError READ connectionError NOTIFY changed)
    Q_PROPERTY(bool subscriptionActive READ subscriptionActive NOTIFY changed)
    Q_PROPERTY(QString subscriptionText READ subscriptionText NOTIFY changed)
    Q_PROPERTY(bool refreshing READ refreshing NOTIFY refreshingChanged)

public:
    explicit HomeScreen(QObject *parent = nullptr);

    QString nodesState() const { return m_nodesState; }
    QString nodesErrorText() const { return m_nodesErrorText; }
    NodeListModel *nodes() { return &m_nodes; }
    QString statusLabel() const;
    QColor statusColor() const;
    QString buttonLabel() const;
    QColor buttonColor() const;
    bool buttonEnabled() const;
    QString connectionError() const { return m_connectionError; }
    bool subscriptionActive() const { return m_subscriptionActive; }
    QString subscriptionText() const { return m_subscriptionText; }
    bool refreshing() const { return m_refreshing; }

    // The connect button: reloads a failed node list, else connects to the selected node or
    // disconnects, by the status shown. Nothing waits for it.
    Q_INVOKABLE void pressConnectButton();
    Q_INVOKABLE void selectNode(const QString &id);
    // Pull to refresh: the node list and the subscription at once.
    Q_INVOKABLE void refresh();
    Q_INVOKABLE void openSettings();

signals:
    void changed();
    void refreshingChanged();

protected:
    void rebuild() override;

private:
    // The status the button shows: error for a failed node list, else the connection's.
    VpnConnectionStatus buttonStatus() const;
    bool hasButtonAction() const;
    QCoro::Task<void> refreshBoth();

    QString m_nodesState = QStringLiteral("loading");
    QString m_nodesErrorText;
    NodeListModel m_nodes;
    std::optional<VpnNode> m_selectedNode;
    VpnConnectionStatus m_status = VpnConnectionStatus::disconnected;
    QString m_connectionError;
    bool m_subscriptionActive = false;
    QString m_subscriptionText;
    bool m_refreshing = false;
};

} // namespace vexo
