/*
 * Holds a test's whole client interface in one object. The constructor builds the registry from
 * the given overrides and timer source, opens a 480×760 offscreen view on the shared engine and
 * lets the app show its root there. Every lookup starts from the item the root's pageLoader
 * currently holds, so it sees only the page on show. click, type and press then drive that item
 * through synthetic mouse and key events on the view. The engine and registry are members built
 * before the view and app that use them.
 */
#pragma once

// The client's interface in an offscreen window: the real root, router, theme, string tables and
// registry, with the registry's client pointed at a test server.

#include "app/vexo_vpn_app.h"
#include "core/registry/provider_registry.h"

#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QtTest>

#include <memory>

class ScreenHarness {
public:
    explicit ScreenHarness(std::vector<vexo::ProviderOverride> overrides,
                           std::shared_ptr<vexo::TimerSource> timers = std::make_shared<vexo::QtTimerSource>())
        : registry(std::move(timers), std::move(overrides))
    {
        view = std::make_unique<QQuickView>(&engine, nullptr);
        view->setResizeMode(QQuickView::SizeRootObjectToView);
        view->resize(480, 760);
        app = std::make_unique<vexo::VexoVpnApp>(registry, engine);
        app->show(*view);
        if (!view->errors().isEmpty())
            qWarning() << view->errors();
        if (!QTest::qWaitForWindowExposed(view.get()))
            qWarning("The window was never exposed");
    }

    // Clearing the source removes the QML objects first, then the app goes while the registry and
    // engine still exist.
    ~ScreenHarness()
    {
        view->setSource(QUrl());
        app.reset();
    }

    // Dereferences the root and its pageLoader without checks, so both must exist; the loader's
    // item is the page on show, or null while none is loaded.
    QQuickItem *page() const { return view->rootObject()->findChild<QQuickItem *>(QStringLiteral("pageLoader"))->property("item").value<QQuickItem *>(); }
    QString pageName() const { return page() ? page()->objectName() : QString(); }

    // By object name, through both the object tree and the visual tree (list rows are visual
    // children only).
    template <class T = QQuickItem>
    T *find(const QString &objectName) const
    {
        QQuickItem *current = page();
        return current ? qobject_cast<T *>(findIn(current, objectName)) : nullptr;
    }

    static QObject *findIn(QObject *object, const QString &objectName)
    {
        // Depth first: the object itself, then its QObject children, then any visual children
        // whose QObject parent is some other object, which the first loop cannot reach.
        if (object->objectName() == objectName)
            return object;
        for (QObject *child : object->children()) {
            if (QObject *found = findIn(child, objectName))
                return found;
        }
        if (auto *item = qobject_cast<QQuickItem *>(object)) {
            for (QQuickItem *child : item->childItems()) {
                if (child->parent() != object) {
                    if (QObject *found = findIn(child, objectName))
                        return found;
                }
            }
        }
        return nullptr;
    }
    QString text(const QString &objectName) const
    {
        QObject *item = find<QObject>(objectName);
        // A missing item yields a marker naming it, so a failed comparison shows which object was
        // absent.
        return item ? item->property("text").toString() : QStringLiteral("<missing %1>").arg(objectName);
    }
    bool isShown(const QString &objectName) const
    {
        QQuickItem *item = find(objectName);
        return item && item->isVisible();
    }

    void click(const QString &objectName) const
    {
        QQuickItem *item = find(objectName);
        QVERIFY2(item, qPrintable(objectName));
        QVERIFY2(item->isVisible() && item->isEnabled(), qPrintable(objectName + QStringLiteral(" is not clickable")));
        // Clicks the item's centre in scene coordinates; for example, a 100×40 item at scene
        // position (20,300) is clicked at (70,320).
        const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
        QTest::mouseClick(view.get(), Qt::LeftButton, Qt::NoModifier, centre.toPoint());
    }

    void type(const QString &objectName, const QString &text) const
    {
        QQuickItem *item = find(objectName);
        QVERIFY2(item, qPrintable(objectName));
        // The field is emptied first, so typing replaces the old text instead of appending to it.
        item->setProperty("text", QString());
        item->forceActiveFocus();
        // Each character is sent as its Latin-1 code; characters outside Latin-1 become 0 and
        // cannot be typed this way.
        for (const QChar c : text)
            QTest::keyClick(view.get(), c.toLatin1());
    }

    void press(const QString &objectName, Qt::Key key) const
    {
        QQuickItem *item = find(objectName);
        QVERIFY2(item, qPrintable(objectName));
        item->forceActiveFocus();
        QTest::keyClick(view.get(), key);
    }

    QQmlEngine engine;
    vexo::Registry registry;
    std::unique_ptr<QQuickView> view;
    std::unique_ptr<vexo::VexoVpnApp> app;
};
