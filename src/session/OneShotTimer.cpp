/*
 * Implements the program's one-shot timer by wrapping a single-shot QTimer, whose timeout runs the
 * owner's action through fire().
 */
#include "session/OneShotTimer.h"

#include <QTimer>

namespace gw {

namespace {

class EventLoopTimer final : public OneShotTimer
{
public:
    EventLoopTimer()
    {
        m_timer.setSingleShot(true);
        // The timer is its own context object, so the connection ends with it and cannot outlive
        // the captured this.
        QObject::connect(&m_timer, &QTimer::timeout, &m_timer, [this] { fire(); });
    }

    void start(std::chrono::milliseconds interval) override { m_timer.start(interval); }
    void stop() override { m_timer.stop(); }
    bool isActive() const override { return m_timer.isActive(); }

private:
    QTimer m_timer;
};

} // namespace

std::unique_ptr<OneShotTimer> eventLoopTimer()
{
    return std::make_unique<EventLoopTimer>();
}

} // namespace gw
