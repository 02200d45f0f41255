import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import VexoVpn

// The root of the interface: the theme, and the page of the router's current location.
Rectangle {
    id: root

    required property VexoVpnApp app

    objectName: "appRoot"
    color: Theme.background
    Material.theme: Material.Light
    Material.primary: Theme.primary
    Material.accent: Theme.primary
    Material.background: Theme.background
    Material.foreground: Theme.onSurface

    Behavior on color {
        ColorAnimation {
            duration: Theme.themeAnimationMs
        }
    }

    Loader {
        id: pageLoader

        objectName: "pageLoader"
        anchors.fill: parent
        focus: true
        source: root.app.page
    }
}
