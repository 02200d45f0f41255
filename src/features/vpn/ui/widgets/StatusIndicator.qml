import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// A dot in the status colour and the status label.
RowLayout {
    id: indicator

    property string label
    property color color

    objectName: "statusIndicator"
    spacing: 8

    Rectangle {
        width: 10
        height: 10
        radius: 5
        color: indicator.color
    }
    Label {
        objectName: "statusLabel"
        text: indicator.label
        font.pixelSize: 16
    }
}
