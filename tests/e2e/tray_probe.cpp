// A minimal notification-area program: the tray driver of the end-to-end tests is checked against
// it. It reports on standard output what reached it.
#include <QApplication>
#include <QMenu>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QTextStream>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    // The probe has no windows, so this keeps it running until the Exit action quits it.
    QApplication::setQuitOnLastWindowClosed(false);
    QTextStream out(stdout);
    // Qt::endl flushes, so a reader of standard output sees each line as soon as it happens.
    auto report = [&out](const QString &line) {
        out << line << Qt::endl;
    };

    QPixmap pixmap(32, 32);
    pixmap.fill(QColor(0x15, 0x65, 0xc0));
    QSystemTrayIcon tray{QIcon(pixmap)};
    tray.setToolTip(QStringLiteral("Tray probe"));
    QMenu menu;
    QObject::connect(menu.addAction(QStringLiteral("Show probe")), &QAction::triggered, [&] { report(QStringLiteral("show")); });
    menu.addSeparator();
    QObject::connect(menu.addAction(QStringLiteral("Exit")), &QAction::triggered, &app, [&] {
        report(QStringLiteral("exit"));
        // The icon is hidden before quitting so that it leaves the notification area.
        tray.hide();
        QApplication::quit();
    });
    tray.setContextMenu(&menu);
    QObject::connect(&tray, &QSystemTrayIcon::activated, [&](QSystemTrayIcon::ActivationReason reason) {
        // The activation reason is printed as its integer enum value.
        report(QStringLiteral("activated %1").arg(int(reason)));
    });
    tray.show();
    // This is reported after show, so the first line says whether there is a tray to hold the
    // icon.
    report(QSystemTrayIcon::isSystemTrayAvailable() ? QStringLiteral("tray available") : QStringLiteral("no tray"));
    return QApplication::exec();
}
