#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace gw {

// A one-shot timer its owner arms and cancels. The program's runs on the event loop
// (eventLoopTimer()); a test may give an owner one it fires by hand, to see what is scheduled
// and when without waiting for it.
class OneShotTimer
{
public:
    OneShotTimer() = default;
    OneShotTimer(const OneShotTimer&) = delete;
    OneShotTimer& operator=(const OneShotTimer&) = delete;
    virtual ~OneShotTimer() = default;

    // What runs when the timer fires; set once by the owner, before the first start().
    void setAction(std::function<void()> action) { m_action = std::move(action); }

    // Arms the timer to fire once, interval from now; an armed timer starts over.
    virtual void start(std::chrono::milliseconds interval) = 0;
    virtual void stop() = 0;
    virtual bool isActive() const = 0;

protected:
    // Runs the action. The timer is no longer active when it runs, so the action may arm it
    // again.
    void fire()
    {
        if (m_action)
            m_action();
    }

private:
    std::function<void()> m_action;
};

// A single-shot QTimer on the current thread's event loop.
std::unique_ptr<OneShotTimer> eventLoopTimer();

} // namespace gw
