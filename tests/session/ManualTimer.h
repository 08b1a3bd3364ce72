#pragma once

#include "session/OneShotTimer.h"

#include <chrono>

namespace gw::test {

// A one-shot timer that fires only when the test says so; it remembers the interval it was last
// armed with.
class ManualTimer final : public OneShotTimer
{
public:
    void start(std::chrono::milliseconds interval) override
    {
        m_interval = interval;
        m_active = true;
    }
    void stop() override { m_active = false; }
    bool isActive() const override { return m_active; }

    std::chrono::milliseconds interval() const { return m_interval; }
    // What the event loop would do once the interval has passed: an armed timer fires.
    void elapse()
    {
        if (!m_active)
            return;
        m_active = false;
        fire();
    }

private:
    std::chrono::milliseconds m_interval{0};
    bool m_active = false;
};

} // namespace gw::test
