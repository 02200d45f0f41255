/*
 * Pulls the application's QML module into the program and points QML engines at its files in the
 * resources.
 */
#include "app/qml_types.h"

#include <QQmlEngine>

void qml_register_types_VexoVpn();

namespace vexo {

void registerQmlTypes()
{
    // The function-local static runs the registration once per process, however many engines call
    // this.
    static const bool registered = [] {
        qml_register_types_VexoVpn();
        return true;
    }();
    (void)registered;
}

void prepareQmlEngine(QQmlEngine &engine)
{
    registerQmlTypes();
    // The module's qmldir is at qrc:/VexoVpn/qmldir.
    engine.addImportPath(QStringLiteral("qrc:/"));
}

} // namespace vexo
