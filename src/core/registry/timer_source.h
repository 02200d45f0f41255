#pragma once

#include <QObject>

#include <chrono>
#include <functional>

namespace vexo {

// Where delayed work is scheduled. The registry's retries go through it, so that tests can
// run the clock themselves.
class TimerSource {
public:
    virtual ~TimerSource() = default;
    virtual void schedule(std::chrono::milliseconds delay, std::function<void()> callback) = 0;
};

// Timers on the Qt event loop. Callbacks scheduled on a destroyed source never run.
class QtTimerSource : public QObject, public TimerSource {
public:
    void schedule(std::chrono::milliseconds delay, std::function<void()> callback) override;
};

} // namespace vexo
