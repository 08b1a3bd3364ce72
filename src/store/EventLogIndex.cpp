#include "store/EventLogIndex.h"

#include <QLoggingCategory>
#include <algorithm>
#include <limits>

namespace gw {

namespace {
// Each step over the index, for whoever looks into what a read of the log cost.
Q_LOGGING_CATEGORY(lcLogIndex, "glimwatch.store.logindex", QtWarningMsg)
} // namespace

EventLogIndex::EventLogIndex(Source source)
    : m_source(std::move(source))
{}

void EventLogIndex::ensureCounted() const
{
    if (m_count >= 0)
        return;
    m_count = m_source.count();
    m_maxDate = m_source.maxDate();
}

qint64 EventLogIndex::count() const
{
    ensureCounted();
    return m_count;
}

void EventLogIndex::extendAnchorsTo(qint64 position) const
{
    // Each step reads only index keys: it seeks to the last anchor and skips kStride entries
    // inside SQLite, which is much cheaper than stepping over them one row at a time.
    while (m_anchors.empty() || m_anchors.back().position + kStride <= position) {
        EventPlace from{std::numeric_limits<qint64>::min(), std::numeric_limits<qint64>::min()};
        qint64 skip = 0;
        qint64 at = 0;
        if (!m_anchors.empty()) {
            from = m_anchors.back().key;
            skip = kStride;
            at = m_anchors.back().position + kStride;
        }
        if (skip > 0)
            qCDebug(lcLogIndex, "stepped over %lld index entries", static_cast<long long>(skip));
        const std::optional<EventPlace> key = m_source.keyAfter(from, skip);
        if (!key)
            return;
        m_anchors.push_back({at, *key});
    }
}

EventLogIndex::RangeSeek EventLogIndex::seekRange(qint64 first, int count) const
{
    RangeSeek seek;
    ensureCounted();
    first = std::max<qint64>(first, 0);
    if (count <= 0 || first >= m_count)
        return seek;
    seek.count = std::min<qint64>(count, m_count - first);
    // The window opens on the newest rows: they need no anchors, so opening walks no index.
    const bool anchored = !m_anchors.empty() && m_anchors.back().position + kStride > first;
    if (!anchored && m_count - first <= kTailReach) {
        seek.valid = true;
        seek.fromTail = true;
        seek.offset = m_count - first - seek.count;
        return seek;
    }
    extendAnchorsTo(first);
    const auto after =
        std::upper_bound(m_anchors.begin(), m_anchors.end(), first,
                         [](qint64 position, const Anchor& a) { return position < a.position; });
    if (after == m_anchors.begin())
        return seek; // no key at all: a failed read
    seek.valid = true;
    seek.from = (after - 1)->key;
    seek.offset = first - (after - 1)->position;
    return seek;
}

void EventLogIndex::noteAppended(const EventPlace& key)
{
    if (m_count < 0)
        return; // not counted yet: nothing cached to keep in step
    const qint64 position = m_count++;
    // A new event has the highest id, so it is last in the log unless its date is older than
    // the newest date.
    if (key.date >= m_maxDate) {
        m_maxDate = key.date;
        if (!m_anchors.empty() && m_anchors.back().position + kStride == position)
            m_anchors.push_back({position, key});
        return;
    }
    // Earlier in the log: the anchors after it move one position on.
    auto firstAfter = std::upper_bound(m_anchors.begin(), m_anchors.end(), key,
                                       [](const EventPlace& k, const Anchor& a) { return k < a.key; });
    for (auto it = firstAfter; it != m_anchors.end(); ++it)
        ++it->position;
    if (firstAfter == m_anchors.begin()) {
        if (!m_anchors.empty())
            m_anchors.insert(m_anchors.begin(), {0, key}); // the new first row
        return;
    }
    // Many such events in one stretch would make its reads skip far: cut the list there.
    if (firstAfter != m_anchors.end() && firstAfter->position - (firstAfter - 1)->position > 2 * kStride)
        m_anchors.erase(firstAfter, m_anchors.end());
}

void EventLogIndex::noteRemoved(std::vector<EventPlace> removed)
{
    if (m_count < 0)
        return;
    m_count -= qint64(removed.size());
    if (m_anchors.empty())
        return;
    std::sort(removed.begin(), removed.end());
    // An anchor moves back by the removals before it. A removed anchor is replaced by the next
    // remaining key, which now stands at the same position; so gaps never grow.
    std::vector<Anchor> kept;
    kept.reserve(m_anchors.size());
    size_t before = 0;
    for (size_t at = 0; at < m_anchors.size(); ++at) {
        Anchor anchor = m_anchors[at];
        while (before < removed.size() && removed[before] < anchor.key)
            ++before;
        anchor.position -= qint64(before);
        if (before < removed.size() && removed[before] == anchor.key) {
            // Everything up to the next anchor removed as well: that one stands here now and
            // finds the same key, so only it reads the log (a removed block is read once).
            if (at + 1 < m_anchors.size()) {
                size_t beforeNext = before;
                while (beforeNext < removed.size() && removed[beforeNext] < m_anchors[at + 1].key)
                    ++beforeNext;
                if (m_anchors[at + 1].position - qint64(beforeNext) == anchor.position)
                    continue;
            }
            const std::optional<EventPlace> next = m_source.keyAfter(anchor.key, 0);
            if (!next)
                break; // nothing after it remains
            anchor.key = *next;
        }
        if (!kept.empty() && kept.back().position == anchor.position)
            continue; // the same remaining key
        kept.push_back(anchor);
    }
    m_anchors = std::move(kept);
}

void EventLogIndex::forget()
{
    m_count = -1;
    m_anchors.clear();
}

} // namespace gw
