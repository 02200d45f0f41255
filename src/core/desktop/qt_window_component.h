#pragma once

// The window component on Qt: the one top-level QQuickView of the client. Its close button is
// intercepted and reported instead of closing while prevent-close is set.

#include "core/desktop/window_component.h"

#include <QPointer>
#include <QQuickView>
#include <QSize>

#include <memory>
#include <vector>

class QQmlEngine;

namespace vexo {

class CloseGuardedView : public QQuickView {
    Q_OBJECT

public:
    explicit CloseGuardedView(QQmlEngine *engine);

    void setPreventClose(bool prevent) { m_preventClose = prevent; }
    // The next close goes through even while prevent-close is set.
    void closeForGood();

signals:
    void closeRequested();

protected:
    bool event(QEvent *event) override;

private:
    bool m_preventClose = false;
    bool m_closingForGood = false;
};

class QtWindowComponent : public WindowComponent {
public:
    // Fits the 420-pixel sign-in card and the dashboard; nothing is cut off at the minimum,
    // below which the pages scroll.
    static constexpr QSize defaultSize{480, 760};
    static constexpr QSize minimumSize{400, 520};

    explicit QtWindowComponent(QQmlEngine &engine);
    ~QtWindowComponent() override;

    // The window, once initialised.
    QQuickView *view() const { return m_view.get(); }

    QCoro::Task<void> ensureInitialized() override;
    QCoro::Task<void> setPreventClose(bool prevent) override;
    void addListener(WindowListener *listener) override;
    void hide() override;
    void show() override;
    void focus() override;
    void minimize() override;
    void destroy() override;

private:
    QQmlEngine &m_engine;
    std::unique_ptr<CloseGuardedView> m_view;
    std::vector<WindowListener *> m_listeners;
};

} // namespace vexo
