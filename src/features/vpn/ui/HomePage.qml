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

        readonly property HomeScreen homeScreen: screen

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
            id: blocks

            readonly property HomeScreen home: ListView.view.homeScreen

            width: ListView.view.width
            spacing: 16

            BusyIndicator {
                objectName: "refreshIndicator"
                Layout.alignment: Qt.AlignHCenter
                Layout.preferredHeight: 40
                visible: blocks.home.refreshing
                running: visible
            }
            SubscriptionBadge {
                Layout.topMargin: 8
                active: blocks.home.subscriptionActive
                text: blocks.home.subscriptionText
            }
            StatusIndicator {
                Layout.alignment: Qt.AlignHCenter
                label: blocks.home.statusLabel
                color: blocks.home.statusColor
            }
            Item {
                Layout.alignment: Qt.AlignHCenter
                Layout.preferredWidth: 140
                Layout.preferredHeight: 140

                ConnectButton {
                    anchors.centerIn: parent
                    visible: blocks.home.nodesState !== "loading"
                    text: blocks.home.buttonLabel
                    statusColor: blocks.home.buttonColor
                    enabled: blocks.home.buttonEnabled
                    onClicked: blocks.home.pressConnectButton()
                }
                BusyIndicator {
                    objectName: "connectSpinner"
                    anchors.centerIn: parent
                    visible: blocks.home.nodesState === "loading"
                    running: visible
                }
            }
            Label {
                objectName: "connectionError"
                Layout.fillWidth: true
                visible: blocks.home.connectionError !== ""
                text: blocks.home.connectionError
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
            id: nodeRow

            width: nodeList.width
            onClicked: screen.selectNode(nodeRow.nodeId)
        }

        footer: ColumnLayout {
            id: stateBlock

            readonly property HomeScreen home: ListView.view.homeScreen

            width: ListView.view.width

            AppCard {
                objectName: "nodeStateCard"
                Layout.fillWidth: true
                visible: stateBlock.home.nodesState !== "data" || stateBlock.ListView.view.count === 0

                BusyIndicator {
                    anchors.centerIn: parent
                    visible: stateBlock.home.nodesState === "loading"
                    running: visible
                }
                Label {
                    id: nodeStateText

                    objectName: "nodeStateText"
                    anchors.fill: parent
                    visible: stateBlock.home.nodesState !== "loading"
                    text: stateBlock.home.nodesState === "error" ? stateBlock.home.nodesErrorText : "No active nodes available"
                    color: stateBlock.home.nodesState === "error" ? Theme.error : Theme.onSurface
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
