import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import VexoVpn

// The settings screen. Its texts are English in both languages, but for the language names.
Page {
    id: page

    objectName: "settingsPage"
    background: Rectangle {
        color: Theme.background
    }

    SettingsScreen {
        id: screen

        objectName: "settingsScreen"

        onMessageRequested: text => messageBar.show(text)
    }

    Shortcut {
        sequence: "Esc"
        enabled: !languageBox.popup.visible
        onActivated: screen.back()
    }

    header: ToolBar {
        background: Rectangle {
            color: Theme.background
        }

        RowLayout {
            anchors.fill: parent
            spacing: 8

            ToolButton {
                objectName: "backButton"
                icon.source: "qrc:/VexoVpn/shared/icons/arrow_back.svg"
                icon.color: "transparent"
                Accessible.name: "Back"
                ToolTip.visible: hovered || visualFocus
                ToolTip.text: "Back"
                onClicked: screen.back()
                Keys.onReturnPressed: clicked()
            }
            Label {
                objectName: "settingsTitle"
                Layout.fillWidth: true
                text: "Settings"
                font.pixelSize: 22
            }
        }
    }

    BusyIndicator {
        objectName: "settingsSpinner"
        anchors.centerIn: parent
        visible: screen.settingsState === "loading"
        running: visible
    }

    Label {
        objectName: "settingsError"
        anchors.fill: parent
        anchors.margins: 24
        visible: screen.settingsState === "error"
        text: screen.errorText
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        wrapMode: Text.Wrap
    }

    ScrollView {
        anchors.fill: parent
        visible: screen.settingsState === "data"
        contentWidth: availableWidth

        ColumnLayout {
            width: parent.width
            spacing: 0

            SettingsRow {
                title: "Language"
                subtitle: screen.languageCode === "zh" ? "中文" : "English"

                ComboBox {
                    id: languageBox

                    objectName: "languageBox"
                    textRole: "text"
                    valueRole: "value"
                    model: [{
                            "value": "zh",
                            "text": "中文"
                        }, {
                            "value": "en",
                            "text": "English"
                        }]
                    currentIndex: indexOfValue(screen.languageCode)
                    Accessible.name: "Language"
                    onActivated: index => {
                        screen.chooseLanguage(valueAt(index));
                        currentIndex = Qt.binding(() => indexOfValue(screen.languageCode));
                    }
                }
            }
            SettingsRow {
                title: "Auto reconnect"
                subtitle: "Reconnect when the network is available again."

                Switch {
                    objectName: "autoReconnectSwitch"
                    checked: screen.autoReconnect
                    Accessible.name: "Auto reconnect"
                    onToggled: {
                        screen.setAutoReconnect(checked);
                        checked = Qt.binding(() => screen.autoReconnect);
                    }
                }
            }
            SettingsRow {
                title: "Launch at startup"
                subtitle: "Start VEXO VPN after Windows sign-in."

                Switch {
                    objectName: "launchAtStartupSwitch"
                    checked: screen.launchAtStartup
                    Accessible.name: "Launch at startup"
                    onToggled: {
                        screen.setLaunchAtStartup(checked);
                        checked = Qt.binding(() => screen.launchAtStartup);
                    }
                }
            }
            MenuSeparator {
                Layout.fillWidth: true
            }
            Pane {
                objectName: "aboutRow"
                Layout.fillWidth: true
                padding: 16
                background: null
                Accessible.role: Accessible.StaticText
                Accessible.name: "About"
                Accessible.description: "VEXO VPN 0.1.0"

                Row {
                    spacing: 16

                    Image {
                        anchors.verticalCenter: parent.verticalCenter
                        source: "qrc:/VexoVpn/shared/icons/info.svg"
                        sourceSize.width: 24
                        sourceSize.height: 24
                        Accessible.ignored: true
                    }
                    Column {
                        spacing: 2

                        Label {
                            text: "About"
                            font.pixelSize: 16
                        }
                        Label {
                            objectName: "versionLabel"
                            text: "VEXO VPN 0.1.0"
                            color: Theme.onSurfaceVariant
                        }
                    }
                }
            }
            ItemDelegate {
                objectName: "signOutRow"
                Layout.fillWidth: true
                icon.source: "qrc:/VexoVpn/shared/icons/logout.svg"
                icon.color: "transparent"
                text: "Sign out"
                font.pixelSize: 16
                Accessible.name: "Sign out"
                onClicked: screen.signOut()
                Keys.onReturnPressed: clicked()
                Keys.onEnterPressed: clicked()
            }
        }
    }

    MessageBar {
        id: messageBar
    }
}
