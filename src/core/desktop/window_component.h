#pragma once

// The host's window, as the desktop lifecycle drives it.

#include <qcoro/qcorotask.h>

namespace vexo {

class WindowListener {
public:
    virtual ~WindowListener() = default;
    // The user asked to close the window; with prevent-close set, it is still open.
    virtual void onWindowClose() = 0;
};

class WindowComponent {
public:
    virtual ~WindowComponent() = default;

    virtual QCoro::Task<void> ensureInitialized() = 0;
    // From then on the close button reports a close event instead of closing.
    virtual QCoro::Task<void> setPreventClose(bool prevent) = 0;
    virtual void addListener(WindowListener *listener) = 0;

    virtual void hide() = 0;
    // Shows the window as the active window, restoring it first when it is minimised.
    virtual void show() = 0;
    virtual void focus() = 0;
    // Minimises the window: where no notification area exists, closing does this instead.
    virtual void minimize() = 0;
    // Closes the window for good, which ends the application.
    virtual void destroy() = 0;
};

} // namespace vexo
