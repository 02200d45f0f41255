import QtQuick
import QtQuick.Controls.Material

ApplicationWindow {
    width: 420
    height: 720
    visible: true
    title: "Bare window"
    Material.theme: Material.Light

    Label {
        anchors.centerIn: parent
        text: "Bare window"
    }
}
