import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import VexoVpn

// One node of the list: the flag (or the country code) in a round avatar, the name and country,
// and a check on the selected node or "Ready" on the others.
ItemDelegate {
    id: row

    required property string nodeId
    required property string nameEn
    required property string countryCode
    required property string avatarText
    required property bool selected
    required property bool first

    objectName: "node_" + nodeId
    text: nameEn
    highlighted: selected
    padding: 12
    Accessible.name: nameEn
    Accessible.description: countryCode
    Keys.onReturnPressed: clicked()
    Keys.onEnterPressed: clicked()

    background: Rectangle {
        color: row.highlighted ? Theme.selectedRow : (row.down ? Theme.disabledContainer : Theme.surface)

        Rectangle {
            visible: !row.first
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.leftMargin: 16
            anchors.rightMargin: 16
            height: 1
            color: "#E0E0E0"
        }
        Rectangle {
            visible: row.visualFocus
            anchors.fill: parent
            color: "transparent"
            border.width: 2
            border.color: Theme.primary
        }
    }

    contentItem: RowLayout {
        spacing: 16

        Rectangle {
            Layout.preferredWidth: 40
            Layout.preferredHeight: 40
            radius: 20
            color: "#E3EAF6"

            Label {
                anchors.centerIn: parent
                text: row.avatarText
                font.pixelSize: row.avatarText === row.countryCode ? 14 : 22
                Accessible.ignored: true
            }
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2

            Label {
                Layout.fillWidth: true
                text: row.nameEn
                font.pixelSize: 16
                color: row.highlighted ? Theme.primary : Theme.onSurface
                elide: Text.ElideRight
            }
            Label {
                Layout.fillWidth: true
                text: row.countryCode
                font.pixelSize: 13
                color: Theme.onSurfaceVariant
            }
        }
        Image {
            visible: row.selected
            source: "qrc:/VexoVpn/shared/icons/check_circle.svg"
            sourceSize: Qt.size(24, 24)
            Accessible.name: "Selected"
        }
        Label {
            visible: !row.selected
            text: "Ready"
            color: Theme.onSurfaceVariant
        }
    }
}
