import QtQuick
import QtQuick.Controls
import VexoVpn

// A message at the bottom of the window that closes by itself. A new message replaces the
// one shown instead of queueing behind it.
Rectangle {
    id: bar

    property alias text: label.text
    property int displayTimeMs: 4000

    function show(message) {
        label.text = message;
        bar.visible = true;
        hideTimer.restart();
    }

    objectName: "messageBar"
    visible: false
    z: 100
    anchors.left: parent.left
    anchors.right: parent.right
    anchors.bottom: parent.bottom
    anchors.margins: 12
    height: label.implicitHeight + 28
    radius: 4
    color: "#323232"
    Accessible.role: Accessible.AlertMessage
    Accessible.name: label.text

    Label {
        id: label

        objectName: "messageBarText"
        anchors.fill: parent
        anchors.leftMargin: 16
        anchors.rightMargin: 16
        verticalAlignment: Text.AlignVCenter
        wrapMode: Text.Wrap
        color: "#FFFFFF"
    }

    Timer {
        id: hideTimer

        interval: bar.displayTimeMs
        onTriggered: bar.visible = false
    }
}
