/*
 * Lets a sender's presence through only once the sender has been seen or the burst has ended;
 * m_burstOver latches that end.
 */
#include "session/FirstPresenceFilter.h"

namespace gw {

void FirstPresenceFilter::restart(qint64 now)
{
    m_seen.clear();
    m_startedAt = now;
    m_lastNewSenderAt = now;
    m_burstOver = false;
}

bool FirstPresenceFilter::isInBurst(qint64 now) const
{
    // Both limits are exclusive: with the last new sender at 2'000, 6'999 is still in the burst
    // and 7'000 is not.
    return !m_burstOver && now - m_lastNewSenderAt < kQuietMs && now - m_startedAt < kMaxMs;
}

bool FirstPresenceFilter::passes(const QString& sender, qint64 now)
{
    if (!m_burstOver && !isInBurst(now)) {
        // Once over, the burst stays over: the set is no longer needed.
        m_burstOver = true;
        m_seen.clear();
        m_seen.squeeze();
    }
    if (m_burstOver)
        return true;
    if (m_seen.contains(sender))
        return true;
    m_seen.insert(sender);
    m_lastNewSenderAt = now;
    return false;
}

} // namespace gw
