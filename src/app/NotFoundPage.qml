import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import VexoVpn

// Shown for a location that matches no route.
Page {
    objectName: "notFoundPage"
    background: Rectangle {
        color: Theme.background
    }

    NotFoundScreen {
        id: screen
    }

    ColumnLayout {
        anchors.centerIn: parent
        spacing: 16

        Label {
            Layout.alignment: Qt.AlignHCenter
            text: "Page not found"
            font.pixelSize: 22
        }
        Button {
            objectName: "homeButton"
            Layout.alignment: Qt.AlignHCenter
            text: "Back to the dashboard"
            onClicked: screen.goHome()
        }
    }
}
