/*
 * Wraps a QSystemTrayIcon and its QMenu. The icon is created lazily by whichever setter runs
 * first, and never once destroy has run; without an icon, every setter does nothing. Icon
 * activations and menu actions are passed to every registered listener, with each menu action
 * reported by its item number. destroy marks the component as gone and hands the icon and the menu
 * to deleteLater, so isAvailable turns false at once.
 */
#include "core/desktop/qt_tray_component.h"

#include <QAction>
#include <QIcon>

namespace vexo {

QtTrayComponent::QtTrayComponent() = default;

QtTrayComponent::~QtTrayComponent() = default;

void QtTrayComponent::ensureIcon()
{
    if (m_icon || m_destroyed)
        return;
    m_icon = std::make_unique<QSystemTrayIcon>();
    QObject::connect(m_icon.get(), &QSystemTrayIcon::activated, m_icon.get(),
                     [this](QSystemTrayIcon::ActivationReason reason) {
                         // The listener list is copied before the loop, so a listener that
                         // registers another during its callback does not disturb the iteration.
                         const auto listeners = m_listeners;
                         for (TrayListener *listener : listeners) {
                             // A single or double click counts as a mouse down and Context as a
                             // right click; any other reason is ignored.
                             if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick)
                                 listener->onTrayIconMouseDown();
                             else if (reason == QSystemTrayIcon::Context)
                                 listener->onTrayIconRightMouseDown();
                         }
                     });
}

void QtTrayComponent::addListener(TrayListener *listener)
{
    m_listeners.push_back(listener);
}

QCoro::Task<void> QtTrayComponent::setIcon(QString iconPath)
{
    ensureIcon();
    if (m_icon) {
        m_icon->setIcon(QIcon(iconPath));
        m_icon->show();
    }
    co_return;
}

QCoro::Task<void> QtTrayComponent::setToolTip(QString toolTip)
{
    ensureIcon();
    if (m_icon)
        m_icon->setToolTip(toolTip);
    co_return;
}

QCoro::Task<void> QtTrayComponent::setContextMenu(QList<TrayMenuItem> items)
{
    ensureIcon();
    if (!m_icon)
        co_return;
    auto menu = std::make_unique<QMenu>();
    for (const TrayMenuItem &item : items) {
        if (item.kind == TrayMenuItem::Kind::Separator) {
            menu->addSeparator();
            continue;
        }
        QAction *action = menu->addAction(item.label);
        action->setEnabled(item.enabled);
        const int number = item.number;
        // The lambda captures only the item number. The action is its context object, so the
        // connection ends when the action goes.
        QObject::connect(action, &QAction::triggered, action, [this, number] {
            const auto listeners = m_listeners;
            for (TrayListener *listener : listeners)
                listener->onTrayMenuItemClick(number);
        });
    }
    m_icon->setContextMenu(menu.get());
    // The new menu is attached before the old one is let go. The old one is deleted later rather
    // than at once, so a call made from the old menu's own click does not delete it in the middle
    // of that click.
    if (m_menu)
        m_menu.release()->deleteLater();
    m_menu = std::move(menu);
    co_return;
}

void QtTrayComponent::destroy()
{
    // Called from a click on the menu itself: both go once that click is over.
    m_destroyed = true;
    if (m_icon) {
        m_icon->hide();
        // release gives up ownership first, so the unique_ptr does not delete the object a second
        // time.
        m_icon.release()->deleteLater();
    }
    if (m_menu)
        m_menu.release()->deleteLater();
}

bool QtTrayComponent::isAvailable() const
{
    return !m_destroyed && QSystemTrayIcon::isSystemTrayAvailable();
}

} // namespace vexo
