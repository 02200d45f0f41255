/*
 * Wraps the client's one QQuickView so that its close button can be intercepted. CloseGuardedView
 * swallows Close events while prevent-close is set and emits closeRequested, which
 * QtWindowComponent passes on to every registered window listener. ensureInitialized must run
 * first: until then every other call does nothing, except destroy, which still quits the
 * application.
 */
#include "core/desktop/qt_window_component.h"

#include "core/desktop/desktop_lifecycle.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QIcon>
#include <QQmlEngine>

namespace vexo {

CloseGuardedView::CloseGuardedView(QQmlEngine *engine) : QQuickView(engine, nullptr) {}

void CloseGuardedView::closeForGood()
{
    m_closingForGood = true;
    close();
}

bool CloseGuardedView::event(QEvent *event)
{
    // A close started by closeForGood always passes, even with prevent-close set. Any other close
    // is ignored, which keeps the window open, and the signal reports the attempt.
    if (event->type() == QEvent::Close && m_preventClose && !m_closingForGood) {
        event->ignore();
        emit closeRequested();
        return true;
    }
    return QQuickView::event(event);
}

QtWindowComponent::QtWindowComponent(QQmlEngine &engine) : m_engine(engine) {}

QtWindowComponent::~QtWindowComponent() = default;

QCoro::Task<void> QtWindowComponent::ensureInitialized()
{
    if (!m_view) {
        m_view = std::make_unique<CloseGuardedView>(&m_engine);
        m_view->setResizeMode(QQuickView::SizeRootObjectToView);
        m_view->resize(defaultSize);
        m_view->setMinimumSize(minimumSize);
        m_view->setIcon(QIcon(installedAppIconPath()));
        // The view is the context object, so the connection goes away with the view.
        QObject::connect(m_view.get(), &CloseGuardedView::closeRequested, m_view.get(), [this] {
            // Copied so that a listener added during a callback cannot invalidate the iterators of
            // this loop.
            const auto listeners = m_listeners;
            for (WindowListener *listener : listeners)
                listener->onWindowClose();
        });
    }
    co_return;
}

QCoro::Task<void> QtWindowComponent::setPreventClose(bool prevent)
{
    if (m_view)
        m_view->setPreventClose(prevent);
    co_return;
}

void QtWindowComponent::addListener(WindowListener *listener)
{
    m_listeners.push_back(listener);
}

void QtWindowComponent::hide()
{
    if (m_view)
        m_view->hide();
}

void QtWindowComponent::show()
{
    if (!m_view)
        return;
    // Clears only the minimised flag and keeps any other state flags, such as maximised, before
    // showing.
    if (m_view->windowStates() & Qt::WindowMinimized)
        m_view->setWindowStates(m_view->windowStates() & ~Qt::WindowMinimized);
    m_view->show();
    m_view->raise();
}

void QtWindowComponent::focus()
{
    if (m_view)
        m_view->requestActivate();
}

void QtWindowComponent::minimize()
{
    if (m_view)
        m_view->showMinimized();
}

void QtWindowComponent::destroy()
{
    if (m_view)
        m_view->closeForGood();
    // Quits even when no view was ever created.
    QCoreApplication::quit();
}

} // namespace vexo
