import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import VexoVpn

// The connection dashboard. The page scrolls as a whole: the blocks above the nodes are the
// list's header, so that only the rows in view are ever built, however long the list.
Page {
    id: page

    objectName: "homePage"
    background: Rectangle {
        color: Theme.background
    }

    HomeScreen {
        id: screen

        objectName: "homeScreen"
    }

    Shortcut {
        sequence: StandardKey.Refresh
        onActivated: screen.refresh()
    }
    Shortcut {
        sequence: "F5"
        onActivated: screen.refresh()
    }

    header: ToolBar {
        background: Rectangle {
            color: Theme.background
        }

        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: 16

            Label {
                objectName: "dashboardTitle"
                Layout.fillWidth: true
                text: qsTranslate("AppLocalizations", "connectionDashboard")
                font.pixelSize: 22
                elide: Text.ElideRight
            }
            ToolButton {
                objectName: "settingsButton"
                icon.source: "qrc:/VexoVpn/shared/icons/settings.svg"
                icon.color: "transparent"
                Accessible.name: "Settings"
                ToolTip.visible: hovered || visualFocus
                ToolTip.text: "Settings"
                onClicked: screen.openSettings()
                Keys.onReturnPressed: clicked()
            }
        }
    }

    ListView {
        id: nodeList

        // How far the page must be pulled past its top to refresh.
        readonly property real pullThreshold: 64

        objectName: "nodeList"
        anchors.fill: parent
        anchors.leftMargin: 16
        anchors.rightMargin: 16
        model: screen.nodesState === "data" ? screen.nodes : null
        boundsBehavior: Flickable.DragOverBounds
        activeFocusOnTab: false
        ScrollBar.vertical: ScrollBar {}
        onDragEnded: {
            if (verticalOvershoot < -pullThreshold)
                screen.refresh();
        }

        header: ColumnLayout {
            width: nodeList.width
            spacing: 16

            BusyIndicator {
                objectName: "refreshIndicator"
                Layout.alignment: Qt.AlignHCenter
                Layout.preferredHeight: 40
                visible: screen.refreshing
                running: visible
            }
            SubscriptionBadge {
                Layout.topMargin: 8
                active: screen.subscriptionActive
                text: screen.subscriptionText
            }
            StatusIndicator {
                Layout.alignment: Qt.AlignHCenter
                label: screen.statusLabel
                color: screen.statusColor
            }
            Item {
                Layout.alignment: Qt.AlignHCenter
                Layout.preferredWidth: 140
                Layout.preferredHeight: 140

                ConnectButton {
                    anchors.centerIn: parent
                    visible: screen.nodesState !== "loading"
                    text: screen.buttonLabel
                    statusColor: screen.buttonColor
                    enabled: screen.buttonEnabled
                    onClicked: screen.pressConnectButton()
                }
                BusyIndicator {
                    objectName: "connectSpinner"
                    anchors.centerIn: parent
                    visible: screen.nodesState === "loading"
                    running: visible
                }
            }
            Label {
                objectName: "connectionError"
                Layout.fillWidth: true
                visible: screen.connectionError !== ""
                text: screen.connectionError
                color: Theme.error
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
            }
            Label {
                objectName: "nodesHeading"
                Layout.topMargin: 8
                Layout.bottomMargin: 8
                text: "Nodes"
                font.pixelSize: 22
                font.weight: Font.Medium
            }
        }

        delegate: NodeListRow {
            width: nodeList.width
            onClicked: screen.selectNode(nodeId)
        }

        footer: ColumnLayout {
            width: nodeList.width

            AppCard {
                objectName: "nodeStateCard"
                Layout.fillWidth: true
                visible: screen.nodesState !== "data" || nodeList.count === 0

                BusyIndicator {
                    anchors.centerIn: parent
                    visible: screen.nodesState === "loading"
                    running: visible
                }
                Label {
                    id: nodeStateText

                    objectName: "nodeStateText"
                    anchors.fill: parent
                    visible: screen.nodesState !== "loading"
                    text: screen.nodesState === "error" ? screen.nodesErrorText : "No active nodes available"
                    color: screen.nodesState === "error" ? Theme.error : Theme.onSurface
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                    wrapMode: Text.Wrap
                }
                implicitHeight: Math.max(72, nodeStateText.implicitHeight + 32)
            }
            Item {
                Layout.preferredHeight: 24
            }
        }
    }
}
