#pragma once

#include <QSet>
#include <QString>

namespace gw {

// Swallows the first presence of each sender text during the sign-in burst: the flood of
// presences a server sends right after authentication, which tells nothing new. The burst
// opens when the roster is in (presences are held until then), lasts until kQuietMs have passed
// without a presence from a new sender text, and at most kMaxMs after it opened; after it every
// presence passes. Times are monotonic ms.
class FirstPresenceFilter
{
public:
    static constexpr qint64 kQuietMs = 5'000;
    static constexpr qint64 kMaxMs = 60'000;

    // Forgets every sender text and opens a new burst (at authentication, and again when the
    // roster is in).
    void restart(qint64 now);
    // Whether a presence from this sender text, handled at now, goes on.
    bool passes(const QString& sender, qint64 now);
    bool isInBurst(qint64 now) const;

private:
    QSet<QString> m_seen;
    qint64 m_startedAt = 0;
    qint64 m_lastNewSenderAt = 0;
    bool m_burstOver = true;
};

} // namespace gw
