/*
 * Keeps the single light palette in one static AppThemeData, built once inside AppTheme::light(),
 * and republishes each field to QML through the Theme singleton. Every Theme getter reads from
 * that static, so QML and C++ see the same values. All properties are CONSTANT, with no change
 * signal, so bindings read them once and never re-evaluate.
 */
#pragma once

// The application's only theme: one place for its colours and metrics. QML reads them through
// the Theme singleton; C++ through AppTheme::light().

#include <QColor>
#include <QObject>
#include <QtQml/qqmlregistration.h>

namespace vexo {

// A plain aggregate filled with designated initialisers in light(). A field added here but left
// out there is value-initialised: an invalid QColor, or 0 for the int.
struct AppThemeData {
    // The seed colour 0xFF1565C0 is dark enough to be the primary colour itself.
    QColor primary;
    QColor onPrimary;
    QColor surface;
    QColor error;
    QColor background;
    QColor outline;
    QColor onSurface;
    QColor onSurfaceVariant;
    // Carries its own alpha (set with fromRgba), so it is a translucent tint over whatever lies
    // beneath rather than an opaque colour.
    QColor selectedRow;
    QColor disabledContainer;
    QColor disabledContent;
    // A duration in milliseconds; light() sets 200.
    int themeAnimationMs;
};

class AppTheme {
public:
    // Returns a reference to a function-local static, valid for the program's lifetime and
    // initialised on the first call.
    static const AppThemeData &light();
};

// The theme as QML sees it.
class Theme : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(QColor primary READ primary CONSTANT)
    Q_PROPERTY(QColor onPrimary READ onPrimary CONSTANT)
    Q_PROPERTY(QColor surface READ surface CONSTANT)
    Q_PROPERTY(QColor error READ error CONSTANT)
    Q_PROPERTY(QColor background READ background CONSTANT)
    Q_PROPERTY(QColor outline READ outline CONSTANT)
    Q_PROPERTY(QColor onSurface READ onSurface CONSTANT)
    Q_PROPERTY(QColor onSurfaceVariant READ onSurfaceVariant CONSTANT)
    Q_PROPERTY(QColor selectedRow READ selectedRow CONSTANT)
    Q_PROPERTY(QColor disabledContainer READ disabledContainer CONSTANT)
    Q_PROPERTY(QColor disabledContent READ disabledContent CONSTANT)
    Q_PROPERTY(int themeAnimationMs READ themeAnimationMs CONSTANT)

public:
    using QObject::QObject;

    // Each getter copies the QColor out of the shared static; the Theme object stores nothing
    // itself.
    QColor primary() const { return AppTheme::light().primary; }
    QColor onPrimary() const { return AppTheme::light().onPrimary; }
    QColor surface() const { return AppTheme::light().surface; }
    QColor error() const { return AppTheme::light().error; }
    QColor background() const { return AppTheme::light().background; }
    QColor outline() const { return AppTheme::light().outline; }
    QColor onSurface() const { return AppTheme::light().onSurface; }
    QColor onSurfaceVariant() const { return AppTheme::light().onSurfaceVariant; }
    QColor selectedRow() const { return AppTheme::light().selectedRow; }
    QColor disabledContainer() const { return AppTheme::light().disabledContainer; }
    QColor disabledContent() const { return AppTheme::light().disabledContent; }
    int themeAnimationMs() const { return AppTheme::light().themeAnimationMs; }
};

} // namespace vexo
