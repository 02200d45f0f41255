#include "shared/theme/app_theme.h"

namespace vexo {

const AppThemeData &AppTheme::light()
{
    // The other tones follow the Material light scheme for the blue seed. Disabled colours are the toolkit's standard ones:
    // on-surface at 12 % for containers and 38 % for content.
    static const AppThemeData theme{
        .primary = QColor(0xFF1565C0),
        .onPrimary = QColor(0xFFFFFFFF),
        .surface = QColor(0xFFFFFFFF),
        .error = QColor(0xFFC62828),
        .background = QColor(0xFFF5F7FA),
        .outline = QColor(0xFF74777F),
        .onSurface = QColor(0xFF1A1C1E),
        .onSurfaceVariant = QColor(0xFF44474E),
        .selectedRow = QColor::fromRgba(0x1F1565C0),
        .disabledContainer = QColor::fromRgba(0x1F1A1C1E),
        .disabledContent = QColor::fromRgba(0x611A1C1E),
        .themeAnimationMs = 200,
    };
    return theme;
}

} // namespace vexo
