#pragma once

#include "app/screen_object.h"

namespace vexo {

// The object behind the page shown for a location that matches no route: a way back home.
class NotFoundScreen : public vexo::ScreenObject {
    Q_OBJECT
    QML_ELEMENT

public:
    using ScreenObject::ScreenObject;
    Q_INVOKABLE void goHome();

protected:
    void rebuild() override {}
};

} // namespace vexo
