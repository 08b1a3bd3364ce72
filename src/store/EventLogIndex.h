#pragma once

#include <QtGlobal>
#include <functional>
#include <optional>
#include <vector>

namespace gw {

// Where an event stands in its log: date (ms since the epoch) and id, the log's order.
struct EventPlace
{
    qint64 date = 0;
    qint64 id = 0;
    bool operator<(const EventPlace& other) const
    {
        return date != other.date ? date < other.date : id < other.id;
    }
    bool operator==(const EventPlace& other) const = default;
};

// Where an account's log stands without reading it: its length and a sparse list of keys in
// date order with their positions, from position 0 on, at most kStride apart, so that a read of
// rows [first, first + n) seeks to a key instead of skipping rows. Appends and removals move the
// positions; they never make the list be walked again from the start. It reads the store only
// through its Source, so it is tested over a plain list of keys.
class EventLogIndex
{
public:
    struct Source
    {
        std::function<qint64()> count;   // the log's length
        std::function<qint64()> maxDate; // its newest date; std::numeric_limits<qint64>::min() when empty
        // The key `skip` entries after `from` in the log's order (skip 0: from itself, or the
        // first key after it when it is gone), if there is one.
        std::function<std::optional<EventPlace>(const EventPlace& from, qint64 skip)> keyAfter;
    };

    // Where a range read starts: `offset` rows on from the key `from` (which counts as the
    // first), or, `fromTail`, `offset` rows back from the newest.
    struct RangeSeek
    {
        bool valid = false;
        bool fromTail = false;
        EventPlace from{};
        qint64 count = 0;  // rows to read, all within the log
        qint64 offset = 0; // rows to skip from `from`, or back from the newest
    };

    static constexpr qint64 kStride = 512;
    // Rows this close to the end are read backwards from the newest, without anchors.
    static constexpr qint64 kTailReach = 4 * kStride;

    explicit EventLogIndex(Source source);

    qint64 count() const;
    RangeSeek seekRange(qint64 first, int count) const;
    // Whether removals need the removed events' keys (there are anchors to move).
    bool hasAnchors() const { return !m_anchors.empty(); }

    // An event added to the log, and events taken out of it (their keys).
    void noteAppended(const EventPlace& key);
    void noteRemoved(std::vector<EventPlace> removed);
    // Forgets the length and the anchors: read afresh when next needed.
    void forget();

private:
    struct Anchor
    {
        qint64 position;
        EventPlace key;
    };
    void ensureCounted() const;
    void extendAnchorsTo(qint64 position) const;

    Source m_source;
    mutable qint64 m_count = -1; // -1: not counted yet
    mutable qint64 m_maxDate = 0;
    mutable std::vector<Anchor> m_anchors; // by position; the first at 0
};

} // namespace gw
