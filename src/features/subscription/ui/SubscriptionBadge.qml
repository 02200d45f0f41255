import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import VexoVpn

// A chip with the subscription's plan and days left, or a warning that none is active.
Rectangle {
    id: badge

    property bool active: false
    property string text: ""

    objectName: "subscriptionBadge"
    implicitWidth: row.implicitWidth + 24
    implicitHeight: 32
    radius: 8
    color: Theme.surface
    border.color: Theme.outline
    border.width: 1

    RowLayout {
        id: row

        anchors.centerIn: parent
        spacing: 8

        Image {
            source: badge.active ? "qrc:/VexoVpn/shared/icons/verified_user.svg" : "qrc:/VexoVpn/shared/icons/warning.svg"
            sourceSize: Qt.size(18, 18)
            Accessible.ignored: true
        }
        Label {
            objectName: "subscriptionText"
            text: badge.text
            font.pixelSize: 14
        }
    }
}
