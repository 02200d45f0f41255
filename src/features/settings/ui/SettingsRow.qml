import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import VexoVpn

// A settings row: title and subtitle, with its control at the end.
Pane {
    id: row

    property string title
    property string subtitle
    default property alias control: controlSlot.data

    Layout.fillWidth: true
    padding: 16
    background: Rectangle {
        color: Theme.background
    }

    RowLayout {
        anchors.left: parent.left
        anchors.right: parent.right
        spacing: 16

        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2

            Label {
                Layout.fillWidth: true
                text: row.title
                font.pixelSize: 16
            }
            Label {
                Layout.fillWidth: true
                text: row.subtitle
                color: Theme.onSurfaceVariant
                wrapMode: Text.Wrap
            }
        }
        Item {
            id: controlSlot

            implicitWidth: childrenRect.width
            implicitHeight: childrenRect.height
        }
    }
}
