#pragma once

// Makes the client live in the notification area: closing the window only hides it, the icon
// brings it back, and its menu shows the window or quits. It also sets up the sign-in start
// registration. One instance for the process; the entry point gives it the host's window and
// icon and waits for initialize() before it shows anything.

#include "core/desktop/tray_component.h"
#include "core/desktop/window_component.h"

#include <QList>
#include <QString>

#include <functional>
#include <memory>

namespace vexo {

class DesktopLifecycle : public WindowListener, public TrayListener {
public:
    static constexpr const char *appName = "VEXO VPN";
    static constexpr const char *toolTip = "VEXO VPN";
    static constexpr const char *showKey = "show";
    static constexpr const char *exitKey = "exit";

    // Sets up the sign-in start registration with the application's name and executable path.
    using SignInStartSetup = std::function<void(const QString &appName)>;

    static DesktopLifecycle &instance();

    DesktopLifecycle() = default;

    // The host's components and where to find the icon; before initialize().
    void useComponents(std::shared_ptr<WindowComponent> window, std::shared_ptr<TrayComponent> tray,
                       QString iconPath, SignInStartSetup setupSignInStart);

    // Lets go of the components, before the application that they belong to ends.
    void releaseComponents();

    // Once per process; later calls (also while the first one waits) do nothing.
    QCoro::Task<void> initialize();
    bool isInitialized() const { return m_initialized; }

    // Shows the window and gives it the focus, as a click on the icon does.
    void showWindow();

    void onWindowClose() override;
    void onTrayIconMouseDown() override;
    void onTrayMenuItemClick(int number) override;

private:
    bool m_initialized = false;
    bool m_saidNoTray = false;
    std::shared_ptr<WindowComponent> m_window;
    std::shared_ptr<TrayComponent> m_tray;
    QString m_iconPath;
    SignInStartSetup m_setupSignInStart;
    QList<TrayMenuItem> m_menu;
};

// The application's icon file, in the asset folder beside the running executable.
QString installedAppIconPath();

} // namespace vexo
