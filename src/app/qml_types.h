#pragma once

class QQmlEngine;

namespace vexo {

// Registers the application's QML module (its screens, their objects and the theme) with Qt.
// The module lives in a static library, so its registration must be pulled in by a call.
void registerQmlTypes();

// Registers the module and lets `engine` find its QML files in the resources.
void prepareQmlEngine(QQmlEngine &engine);

} // namespace vexo
