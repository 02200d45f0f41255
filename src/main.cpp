// The VEXO VPN client: sets up the platform, the window and the notification area, then shows
// the interface inside a new registry.

#include "app/qml_types.h"
#include "app/vexo_vpn_app.h"
#include "core/desktop/desktop_lifecycle.h"
#include "core/desktop/platform_registrations.h"
#include "core/desktop/qt_tray_component.h"
#include "core/desktop/qt_window_component.h"
#include "core/desktop/sign_in_start_registration.h"
#include "core/desktop/single_instance.h"
#include "core/registry/provider_registry.h"

#include <QApplication>
#include <QQmlEngine>
#include <QQuickStyle>
#include <QtDebug>

#include <qcoro/qcorotask.h>

#include <memory>

namespace {

// Runs as a coroutine started from main. The window and the notification area are set up
// asynchronously, and only after that succeeds is the interface built. root belongs to main, so
// main can destroy it before the registry.
QCoro::Task<void> start(vexo::QtWindowComponent &window, vexo::Registry &registry, QQmlEngine &engine,
                        std::unique_ptr<vexo::VexoVpnApp> &root)
{
    try {
        co_await vexo::DesktopLifecycle::instance().initialize();
    } catch (const std::exception &e) {
        qCritical().noquote() << "The window or the notification area could not be set up:" << e.what();
        // exec() then returns 1, and main tears down the same way as on a normal quit.
        QCoreApplication::exit(1);
        co_return;
    }
    root = std::make_unique<vexo::VexoVpnApp>(registry, engine);
    root->show(*window.view());
}

} // namespace

int main(int argc, char *argv[])
{
    QApplication application(argc, argv);
    vexo::registerPlatformFacilities(vexo::defaultPlatformRegistrations());
    QApplication::setApplicationDisplayName(QString::fromLatin1(vexo::VexoVpnApp::appTitle));
    // Closing the window must not end the process; the app stays in the notification area until it
    // is quit explicitly.
    QApplication::setQuitOnLastWindowClosed(false);

    vexo::SingleInstance singleInstance;
    // A second launch ends here with 0. The running instance receives activationRequested, which
    // the connection below turns into showing its window.
    if (!singleInstance.claim())
        return 0;

    QQuickStyle::setStyle(QStringLiteral("Material"));
    vexo::registerQmlTypes();
    QQmlEngine engine;

    // Shared pointers go to the lifecycle while main keeps its own, so the window can still be
    // reached during teardown after exec() returns.
    auto window = std::make_shared<vexo::QtWindowComponent>(engine);
    auto tray = std::make_shared<vexo::QtTrayComponent>();
    auto &lifecycle = vexo::DesktopLifecycle::instance();
    lifecycle.useComponents(window, tray, vexo::installedAppIconPath(), [](const QString &appName) {
        vexo::SignInStartRegistration::instance().setup(appName, QCoreApplication::applicationFilePath());
    });
    QObject::connect(&singleInstance, &vexo::SingleInstance::activationRequested, &application,
                     [&lifecycle] { lifecycle.showWindow(); });

    std::unique_ptr<vexo::VexoVpnApp> root;
    {
        vexo::Registry registry;
        // The returned task is not awaited. The coroutine runs until its first suspension and
        // resumes inside the event loop started on the next line.
        start(*window, registry, engine, root);
        const int code = QApplication::exec();
        // The interface goes before the registry it watches.
        if (window->view())
            window->view()->setSource(QUrl());
        root.reset();
        // The components are released only after root is gone. The registry is destroyed last,
        // when the block ends after code has been taken.
        lifecycle.releaseComponents();
        return code;
    }
}
