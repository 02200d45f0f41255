import QtQuick
import QtQuick.Controls
import VexoVpn

// The large round button: white label on the status colour, standard disabled colours.
RoundButton {
    id: button

    property color statusColor

    objectName: "connectButton"
    implicitWidth: 140
    implicitHeight: 140
    radius: 70
    font.pixelSize: 16
    leftPadding: 14
    rightPadding: 14
    font.bold: true
    Keys.onReturnPressed: clicked()
    Keys.onEnterPressed: clicked()

    contentItem: Label {
        text: button.text
        font: button.font
        color: button.enabled ? "#FFFFFF" : Theme.disabledContent
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        // "Disconnecting..." must fit on one line inside the circle.
        fontSizeMode: Text.HorizontalFit
        minimumPixelSize: 10
    }
    background: Rectangle {
        radius: button.radius
        color: button.enabled ? button.statusColor : Theme.disabledContainer
        border.width: button.visualFocus ? 3 : 0
        border.color: Theme.onSurface
    }
}
