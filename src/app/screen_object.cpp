/*
 * Gives each QML screen its registry reference. The registry pointer is stored as an untyped
 * property on the QML engine and read back when a screen finishes loading.
 */
#include "app/screen_object.h"

#include "app/app_router.h"

#include <QQmlEngine>
#include <QtDebug>

namespace vexo {

namespace {
constexpr const char *registryProperty = "_vexoRegistry";
}

ScreenObject::ScreenObject(QObject *parent) : QObject(parent) {}

ScreenObject::~ScreenObject() = default;

void ScreenObject::attachRegistry(QQmlEngine &engine, Registry &registry)
{
    // The engine only carries a pointer, so the registry must outlive every screen that engine
    // creates.
    engine.setProperty(registryProperty, QVariant::fromValue(static_cast<void *>(&registry)));
}

Registry *ScreenObject::registryOf(const QObject *qmlObject)
{
    QQmlEngine *engine = qmlEngine(qmlObject);
    if (!engine)
        return nullptr;
    // When no registry was attached, the property is empty and this yields null.
    return static_cast<Registry *>(engine->property(registryProperty).value<void *>());
}

void ScreenObject::componentComplete()
{
    Registry *registry = registryOf(this);
    if (!registry) {
        qWarning("A screen was created outside the application: it has no registry and shows nothing");
        return;
    }
    // The reference's callback re-runs `rebuild` whenever something watched changes.
    m_ref.emplace(*registry, [this] { rebuild(); });
    attached();
    rebuild();
}

ScreenRef &ScreenObject::ref()
{
    if (!m_ref)
        throw InvalidStateError(QStringLiteral("The screen is not attached to a registry"));
    return *m_ref;
}

void ScreenObject::go(const QString &location)
{
    // Before the screen is attached, navigation is silently ignored.
    if (isReady())
        ref().read(appRouterProvider)->go(location);
}

} // namespace vexo
