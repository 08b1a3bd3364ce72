#pragma once

// When a signed-in stream pings its server and when it gives the link up, as decisions on
// given times: the client owns the timer and the socket, this the reasoning, tested without
// either.

#include "xmpp/Element.h"

#include <QString>
#include <chrono>
#include <optional>

namespace gw::xmpp {

// How a signed-in stream proves that the link still carries: after `idle` without a byte from
// the server the client pings it (XEP-0199) and gives up when nothing at all has come `answer`
// later. Any byte received counts as life, so a busy stream is never pinged. The kernel's TCP
// keep-alive probes, tuned on the socket, look after a link that dies while idle at no cost to
// the program; they cannot see a peer that still acknowledges but forwards nothing, the ping can.
struct Liveness
{
    std::chrono::milliseconds idle{150'000};
    std::chrono::milliseconds answer{25'000};
};

class LivenessMonitor
{
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    struct Check
    {
        enum class Action
        {
            Wait,   // check again after `next`
            Ping,   // send ping(), check again after `next`
            GiveUp, // the link is dead: `silent` without a byte
        };
        Action action = Action::Wait;
        std::chrono::milliseconds next{0};
        std::chrono::seconds silent{0};
    };

    void setLiveness(const Liveness& liveness) { m_liveness = liveness; }
    const Liveness& liveness() const { return m_liveness; }
    // A zero idle switches the ping off.
    bool enabled() const { return m_liveness.idle.count() > 0; }

    // The stream is signed in at now: the first check is due after the returned time (nullopt:
    // switched off). The timer is armed only here and when a check or an answer says so, never
    // per byte.
    std::optional<std::chrono::milliseconds> start(TimePoint now);
    void stop() { m_pingOutstanding = false; }
    // Bytes came from the server at now. When they answer a ping, the returned time is when to
    // check next (a whole idle time again); otherwise nullopt and the timer runs on.
    std::optional<std::chrono::milliseconds> received(TimePoint now);
    // The timer fired at now.
    Check check(TimePoint now);
    // The ping to send when check() says so: an iq get to the domain with a fresh id.
    Element ping(const QString& domain);

private:
    Liveness m_liveness;
    TimePoint m_lastReceived{};
    TimePoint m_pingSentAt{};
    bool m_pingOutstanding = false;
    quint64 m_pings = 0;
};

} // namespace gw::xmpp
