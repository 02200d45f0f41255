import QtQuick
import QtQuick.Controls
import VexoVpn

// A white, flat card without outer margin.
Pane {
    padding: 16
    background: Rectangle {
        color: Theme.surface
        radius: 12
    }
}
