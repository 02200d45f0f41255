#include "app/not_found_screen.h"

#include "app/app_router.h"

namespace vexo {

void NotFoundScreen::goHome()
{
    // Goes through the router, so the redirect rule still applies.
    go(QString::fromLatin1(AppRouter::homePath));
}

} // namespace vexo
