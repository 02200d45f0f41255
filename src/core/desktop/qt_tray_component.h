#pragma once

// The notification-area component on Qt: a QSystemTrayIcon with a QMenu. Qt reports a click on
// the icon rather than button down and up; a click counts as the left button going down.

#include "core/desktop/tray_component.h"

#include <QMenu>
#include <QSystemTrayIcon>

#include <memory>
#include <vector>

namespace vexo {

class QtTrayComponent : public TrayComponent {
public:
    QtTrayComponent();
    ~QtTrayComponent() override;

    void addListener(TrayListener *listener) override;
    QCoro::Task<void> setIcon(QString iconPath) override;
    QCoro::Task<void> setToolTip(QString toolTip) override;
    QCoro::Task<void> setContextMenu(QList<TrayMenuItem> items) override;
    void destroy() override;
    bool isAvailable() const override;

private:
    void ensureIcon();

    std::unique_ptr<QSystemTrayIcon> m_icon;
    std::unique_ptr<QMenu> m_menu;
    std::vector<TrayListener *> m_listeners;
    bool m_destroyed = false;
};

} // namespace vexo
