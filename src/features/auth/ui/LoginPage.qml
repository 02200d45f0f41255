import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import VexoVpn

// The sign-in screen.
Page {
    id: page

    property bool passwordHidden: true

    function tr(key) {
        return qsTranslate("AppLocalizations", key);
    }
    function submit() {
        screen.submit(emailField.text, passwordField.text);
    }

    objectName: "loginPage"
    // The e-mail field takes the keyboard as soon as the screen shows.
    Component.onCompleted: emailField.forceActiveFocus()
    background: Rectangle {
        color: Theme.background
    }

    LoginScreen {
        id: screen

        objectName: "loginScreen"

        onSignInFailed: messageBar.show(page.tr("signInFailed"))
    }

    Flickable {
        id: scroller

        anchors.fill: parent
        contentWidth: width
        contentHeight: Math.max(height, card.implicitHeight + 48)
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {}

        AppCard {
            id: card

            objectName: "loginCard"
            width: Math.min(420, scroller.width - 32)
            x: (scroller.width - width) / 2
            y: Math.max(24, (scroller.contentHeight - implicitHeight) / 2)
            padding: 24

            ColumnLayout {
                anchors.left: parent.left
                anchors.right: parent.right
                spacing: 12

                Image {
                    Layout.alignment: Qt.AlignHCenter
                    source: "qrc:/VexoVpn/shared/icons/shield.svg"
                    sourceSize.width: 64
                    sourceSize.height: 64
                    Accessible.ignored: true
                }
                Label {
                    objectName: "titleLabel"
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                    text: page.tr("welcomeBack")
                    font.pixelSize: 24
                    wrapMode: Text.Wrap
                }
                Label {
                    objectName: "subtitleLabel"
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                    text: page.tr("signInSubtitle")
                    font.pixelSize: 14
                    color: Theme.onSurfaceVariant
                    wrapMode: Text.Wrap
                }

                Label {
                    Layout.topMargin: 8
                    text: page.tr("emailLabel")
                    color: Theme.onSurfaceVariant
                    Accessible.ignored: true
                }
                AppTextField {
                    id: emailField

                    objectName: "emailField"
                    Layout.fillWidth: true
                    focus: true
                    leadingIcon: "qrc:/VexoVpn/shared/icons/email.svg"
                    enabled: !screen.loading
                    inputMethodHints: Qt.ImhEmailCharactersOnly | Qt.ImhNoAutoUppercase
                    Accessible.name: page.tr("emailLabel")
                    Accessible.description: emailError.text
                }
                Label {
                    id: emailError

                    objectName: "emailError"
                    Layout.fillWidth: true
                    visible: text !== ""
                    text: screen.emailErrorKey ? page.tr(screen.emailErrorKey) : ""
                    color: Theme.error
                    font.pixelSize: 12
                    wrapMode: Text.Wrap
                }

                Label {
                    text: page.tr("passwordLabel")
                    color: Theme.onSurfaceVariant
                    Accessible.ignored: true
                }
                AppTextField {
                    id: passwordField

                    objectName: "passwordField"
                    Layout.fillWidth: true
                    leadingIcon: "qrc:/VexoVpn/shared/icons/lock.svg"
                    trailingSpace: 40
                    enabled: !screen.loading
                    echoMode: page.passwordHidden ? TextInput.Password : TextInput.Normal
                    inputMethodHints: Qt.ImhHiddenText | Qt.ImhSensitiveData | Qt.ImhNoPredictiveText
                    Accessible.name: page.tr("passwordLabel")
                    Accessible.description: passwordError.text
                    Keys.onReturnPressed: page.submit()
                    Keys.onEnterPressed: page.submit()

                    ToolButton {
                        objectName: "passwordVisibilityButton"
                        anchors.right: parent.right
                        anchors.verticalCenter: parent.verticalCenter
                        enabled: passwordField.enabled
                        icon.source: page.passwordHidden ? "qrc:/VexoVpn/shared/icons/visibility.svg"
                                                         : "qrc:/VexoVpn/shared/icons/visibility_off.svg"
                        icon.color: "transparent"
                        Accessible.name: page.passwordHidden ? "Show password" : "Hide password"
                        ToolTip.visible: hovered
                        ToolTip.text: Accessible.name
                        onClicked: page.passwordHidden = !page.passwordHidden
                        Keys.onReturnPressed: clicked()
                    }
                }
                Label {
                    id: passwordError

                    objectName: "passwordError"
                    Layout.fillWidth: true
                    visible: text !== ""
                    text: screen.passwordErrorKey ? page.tr(screen.passwordErrorKey) : ""
                    color: Theme.error
                    font.pixelSize: 12
                    wrapMode: Text.Wrap
                }

                Button {
                    objectName: "signInButton"
                    Layout.fillWidth: true
                    Layout.topMargin: 8
                    highlighted: true
                    enabled: !screen.loading
                    text: screen.loading ? page.tr("signingIn") : page.tr("signIn")
                    onClicked: page.submit()
                    Keys.onReturnPressed: page.submit()
                    Keys.onEnterPressed: page.submit()
                }
            }
        }
    }

    MessageBar {
        id: messageBar
    }
}
