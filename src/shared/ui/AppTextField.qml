import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import VexoVpn

// A filled text field: white fill, the standard outline, an icon in front and room at the end.
TextField {
    id: field

    property url leadingIcon
    property int trailingSpace: 0

    leftPadding: leadingIcon.toString() ? 44 : 12
    rightPadding: 12 + trailingSpace
    topPadding: 14
    bottomPadding: 14
    selectByMouse: true
    color: enabled ? Theme.onSurface : Theme.disabledContent

    background: Rectangle {
        implicitHeight: 52
        radius: 4
        color: Theme.surface
        border.width: field.activeFocus ? 2 : 1
        border.color: field.activeFocus ? Theme.primary : (field.enabled ? Theme.outline : Theme.disabledContainer)

        Image {
            visible: field.leadingIcon.toString() !== ""
            source: field.leadingIcon
            anchors.left: parent.left
            anchors.leftMargin: 12
            anchors.verticalCenter: parent.verticalCenter
            width: 22
            height: 22
            sourceSize: Qt.size(22, 22)
            opacity: field.enabled ? 1 : 0.38
        }
    }
}
