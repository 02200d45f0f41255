#pragma once

#include "core/registry/timer_source.h"

#include <vector>

// Timers that fire only when the test says so; the delays are recorded.
class FakeTimerSource : public vexo::TimerSource {
public:
    void schedule(std::chrono::milliseconds delay, std::function<void()> callback) override
    {
        delays.push_back(delay);
        pending.push_back(std::move(callback));
    }

    // Fires the timers due now, in order; returns how many fired.
    int fireAll()
    {
        auto due = std::exchange(pending, {});
        for (auto &callback : due)
            callback();
        return int(due.size());
    }

    std::chrono::milliseconds totalDelay() const
    {
        std::chrono::milliseconds total{0};
        for (auto d : delays)
            total += d;
        return total;
    }

    std::vector<std::chrono::milliseconds> delays;
    std::vector<std::function<void()>> pending;
};
