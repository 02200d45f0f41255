/*
 * A single process-wide DesktopLifecycle holds the host's window and tray components, which
 * useComponents installs. initialize sets them up once: the window is told to prevent closing and
 * registers this object as its listener, the sign-in start callback runs, and then the tray gets
 * its icon, tool tip and a three-entry menu. After that, the listener callbacks drive the
 * behaviour. Closing hides or minimises the window, and a click on the icon shows it. A menu click
 * is matched by its item number against the stored menu, and then shows the window or destroys
 * both components.
 */
#include "core/desktop/desktop_lifecycle.h"

#include "core/error/app_exception.h"

#include <QCoreApplication>
#include <QDir>
#include <QtDebug>

namespace vexo {

namespace {
int nextMenuItemNumber()
{
    // Starts at 1024 and gives each new item the next number, so items made by separate menu
    // builds get different numbers.
    static int counter = 1024;
    return counter++;
}
} // namespace

TrayMenuItem TrayMenuItem::normal(QString key, QString label)
{
    // Normal items carry a key and are enabled. Separators have no key, so onTrayMenuItemClick
    // ignores any click reported for one.
    return {nextMenuItemNumber(), std::move(key), Kind::Normal, std::move(label), true};
}

TrayMenuItem TrayMenuItem::separator()
{
    return {nextMenuItemNumber(), std::nullopt, Kind::Separator, QString(), false};
}

DesktopLifecycle &DesktopLifecycle::instance()
{
    static DesktopLifecycle lifecycle;
    return lifecycle;
}

void DesktopLifecycle::useComponents(std::shared_ptr<WindowComponent> window, std::shared_ptr<TrayComponent> tray,
                                     QString iconPath, SignInStartSetup setupSignInStart)
{
    m_window = std::move(window);
    m_tray = std::move(tray);
    m_iconPath = std::move(iconPath);
    m_setupSignInStart = std::move(setupSignInStart);
}

void DesktopLifecycle::releaseComponents()
{
    m_window.reset();
    m_tray.reset();
}

QCoro::Task<void> DesktopLifecycle::initialize()
{
    if (m_initialized)
        co_return;
    // Set before the first await, so a second call made while this one is suspended returns at
    // once. It also stays set when the check below throws.
    m_initialized = true;
    if (!m_window || !m_tray)
        throw InvalidStateError(QStringLiteral("The desktop lifecycle has no window or notification-area component"));
    // Kept for the whole wait, whatever happens to the members meanwhile.
    const auto window = m_window;
    const auto tray = m_tray;

    // The window is prepared and listened to before the tray, so a close or an icon click is
    // always handled by a ready window.
    co_await window->ensureInitialized();
    co_await window->setPreventClose(true);
    window->addListener(this);

    if (m_setupSignInStart)
        m_setupSignInStart(QString::fromLatin1(appName));

    tray->addListener(this);
    co_await tray->setIcon(m_iconPath);
    co_await tray->setToolTip(QString::fromLatin1(toolTip));
    QList<TrayMenuItem> menu;
    menu.append(TrayMenuItem::normal(QString::fromLatin1(showKey), QStringLiteral("Show VEXO VPN")));
    menu.append(TrayMenuItem::separator());
    menu.append(TrayMenuItem::normal(QString::fromLatin1(exitKey), QStringLiteral("Exit")));
    // Stored before the tray receives the menu, so any click the tray reports can be resolved
    // against these numbers.
    m_menu = menu;
    co_await tray->setContextMenu(menu);
}

void DesktopLifecycle::showWindow()
{
    if (!m_window)
        return;
    m_window->show();
    m_window->focus();
}

void DesktopLifecycle::onWindowClose()
{
    if (!m_window)
        return;
    // Hidden without an icon to bring it back, the window would be lost for good.
    if (m_tray && !m_tray->isAvailable()) {
        // The message is written only once per instance, however often the window is closed.
        if (!m_saidNoTray) {
            qDebug("No notification area on this desktop: closing the window minimises it instead");
            m_saidNoTray = true;
        }
        m_window->minimize();
        return;
    }
    m_window->hide();
}

void DesktopLifecycle::onTrayIconMouseDown()
{
    showWindow();
}

void DesktopLifecycle::onTrayMenuItemClick(int number)
{
    // Clicks are matched by number alone; an unknown number or an item without a key does nothing.
    const auto item = std::find_if(m_menu.cbegin(), m_menu.cend(), [number](const TrayMenuItem &i) { return i.number == number; });
    if (item == m_menu.cend() || !item->key)
        return;
    if (*item->key == QLatin1String(showKey)) {
        showWindow();
    } else if (*item->key == QLatin1String(exitKey)) {
        // The tunnel is left as it is: quitting never disconnects.
        if (m_tray)
            m_tray->destroy();
        // The tray goes first, then the window.
        if (m_window)
            m_window->destroy();
    }
}

QString installedAppIconPath()
{
    return QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("assets/app_icon.ico"));
}

} // namespace vexo
