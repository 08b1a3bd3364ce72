/*
 * Turns given times into decisions about the link and keeps only the state needed between them.
 * start() and received() record the last sign of life, and check() measures silence against the
 * idle limit, or against the answer limit while a ping is outstanding. A Ping decision changes
 * that state at once, so ping(), which only builds the stanza, must follow it.
 */
#include "xmpp/LivenessMonitor.h"

#include "xmpp/ClientPhases.h"
#include "xmpp/Namespaces.h"

namespace gw::xmpp {

using std::chrono::duration_cast;
using std::chrono::milliseconds;
using std::chrono::seconds;

std::optional<milliseconds> LivenessMonitor::start(TimePoint now)
{
    m_pingOutstanding = false;
    m_lastReceived = now;
    if (!enabled())
        return std::nullopt;
    return m_liveness.idle;
}

std::optional<milliseconds> LivenessMonitor::received(TimePoint now)
{
    m_lastReceived = now;
    if (!m_pingOutstanding)
        return std::nullopt;
    // Any byte answers the ping: wait a whole idle time again.
    m_pingOutstanding = false;
    return m_liveness.idle;
}

LivenessMonitor::Check LivenessMonitor::check(TimePoint now)
{
    using Action = Check::Action;
    if (m_pingOutstanding) {
        const auto waited = duration_cast<milliseconds>(now - m_pingSentAt);
        if (waited < m_liveness.answer)
            return {Action::Wait, m_liveness.answer - waited, {}};
        // Silence is counted from the last byte, not from the ping: with the default limits it is
        // at least 150 + 25 = 175 s.
        return {Action::GiveUp, {}, duration_cast<seconds>(now - m_lastReceived)};
    }
    const auto silent = duration_cast<milliseconds>(now - m_lastReceived);
    // Bytes do not re-arm the timer, so it may fire early: with idle at 150 s and the last byte 60
    // s ago, the remaining 90 s are returned.
    if (silent < m_liveness.idle)
        return {Action::Wait, m_liveness.idle - silent, {}};
    m_pingOutstanding = true;
    m_pingSentAt = now;
    return {Action::Ping, m_liveness.answer, {}};
}

Element LivenessMonitor::ping(const QString& domain)
{
    Element iq = makeIq(QStringLiteral("get"), QStringLiteral("ping_%1").arg(++m_pings));
    iq.setAttribute(QStringLiteral("to"), domain);
    iq.appendChild(Element(QStringLiteral("ping"), ns::ping));
    return iq;
}

} // namespace gw::xmpp
