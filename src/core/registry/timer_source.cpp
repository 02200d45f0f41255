/*
 * Runs delayed callbacks as Qt single-shot timers bound to this object's lifetime.
 */
#include "core/registry/timer_source.h"

#include <QTimer>

namespace vexo {

void QtTimerSource::schedule(std::chrono::milliseconds delay, std::function<void()> callback)
{
    QTimer::singleShot(delay, this, std::move(callback));
}

} // namespace vexo
