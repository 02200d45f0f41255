#pragma once

// Base of the small C++ object behind each QML screen. It holds the screen's reference to the
// registry, taken from the QML engine once the screen is complete, and calls `rebuild` at once
// and again whenever something the screen watched changes. Subclasses watch in `rebuild`,
// listen in `attached`, and expose what they found as properties.

#include "core/registry/provider_registry.h"

#include <QObject>
#include <QQmlParserStatus>
#include <QtQml/qqmlregistration.h>

#include <optional>

class QQmlEngine;

namespace vexo {

class ScreenObject : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)

public:
    explicit ScreenObject(QObject *parent = nullptr);
    ~ScreenObject() override;

    // Makes the registry available to the screens that `engine` creates.
    static void attachRegistry(QQmlEngine &engine, Registry &registry);
    static Registry *registryOf(const QObject *qmlObject);

    void classBegin() override {}
    void componentComplete() override;

    bool isReady() const { return m_ref.has_value() && m_ref->isAttached(); }

protected:
    // Called once, right after the reference exists and before the first rebuild.
    virtual void attached() {}
    virtual void rebuild() = 0;

    ScreenRef &ref();
    // Goes to a location through the application's router.
    void go(const QString &location);

private:
    std::optional<ScreenRef> m_ref;
};

} // namespace vexo
