#pragma once

// The host's notification-area icon, as the desktop lifecycle drives it.

#include <QList>
#include <QString>

#include <qcoro/qcorotask.h>

#include <optional>

namespace vexo {

// One entry of the icon's menu. Every item gets a number unique within the process, handed out
// in creation order from 1024; a menu click reports that number.
struct TrayMenuItem {
    enum class Kind { Normal, Separator };

    int number;
    std::optional<QString> key;
    Kind kind;
    QString label;
    bool enabled;

    static TrayMenuItem normal(QString key, QString label);
    static TrayMenuItem separator();
};

class TrayListener {
public:
    virtual ~TrayListener() = default;
    virtual void onTrayIconMouseDown() = 0;
    virtual void onTrayIconMouseUp() {}
    virtual void onTrayIconRightMouseDown() {}
    virtual void onTrayIconRightMouseUp() {}
    virtual void onTrayMenuItemClick(int number) = 0;
};

class TrayComponent {
public:
    virtual ~TrayComponent() = default;

    virtual void addListener(TrayListener *listener) = 0;
    virtual QCoro::Task<void> setIcon(QString iconPath) = 0;
    virtual QCoro::Task<void> setToolTip(QString toolTip) = 0;
    virtual QCoro::Task<void> setContextMenu(QList<TrayMenuItem> items) = 0;
    // Removes the icon.
    virtual void destroy() = 0;
    // Whether the desktop has a notification area to show the icon in right now.
    virtual bool isAvailable() const = 0;
};

} // namespace vexo
