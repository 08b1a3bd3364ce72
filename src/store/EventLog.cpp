/*
 * Reads and changes the log of one account through the store's shared connection. Paged reads turn
 * a position into a key with the help of the cached index, which calls back here for its count,
 * newest date and keys; searches walk ranges of ids instead. Rows whose removal is still under way
 * stay in the file for a time, so reads of events leave them out, either row by row or by a flag
 * bound into the statement. A removal goes to the file first, then to the index, and last to the
 * account's signal, so whoever hears the signal finds positions that already match.
 */
#include "store/EventLog_p.h"

#include "store/EventDigest.h"
#include "store/EventDigestWriter_p.h"
#include "store/EventKind.h"
#include "store/GWDataManager.h"
#include "store/LogEraser_p.h"
#include "store/RemovalQueue_p.h"
#include "store/StoreDatabase_p.h"

#include <QSet>
#include <algorithm>
#include <limits>

namespace gw {

namespace {

// Relies on the column order id, buddy, kind, date in milliseconds, buddy name; each statement
// whose rows are passed here has to select them so.
Event eventFromRow(const StoreQuery& query)
{
    Event event;
    event.id = query.int64(0);
    event.buddyId = query.int64(1);
    event.kind = query.text(2);
    event.date = QDateTime::fromMSecsSinceEpoch(query.int64(3), Qt::UTC);
    event.buddyName = query.text(4);
    return event;
}

} // namespace

// The index gets callbacks that hold `this` and only stores them while it is built, so the account
// may still lack its id here. The log must stay at its address for as long as the index lives.
EventLog::EventLog(GWDataManager& store, Account& account)
    : m_store(store)
    , m_account(account)
    , m_index(indexSource())
{}

StoreDatabase& EventLog::connection() const
{
    return *m_store.m_db;
}

EventLogIndex::Source EventLog::indexSource()
{
    // Read when first needed, with the account's id as it is then.
    EventLogIndex::Source source;
    source.count = [this] {
        // Kept by the store's triggers with every insert and delete: no walk over the index.
        auto count = connection().query(StoreDatabase::Sql::EventTally).bind(1, m_account.m_id);
        // No tally row counts as an empty log.
        const qint64 kept = count.next() ? count.int64(0) : qint64(0);
        // With 1000 rows in the tally and 300 of them waiting for removal the log has 700 events.
        return kept - m_store.m_removals->pendingFor(m_account.m_id); // those are out of the log already
    };
    // An empty log gives the lowest possible date, so the first event noted afterwards counts as
    // the newest whatever its date.
    source.maxDate = [this] {
        auto max = connection().query(StoreDatabase::Sql::MaxEventDate).bind(1, m_account.m_id);
        return max.next() && !max.isNull(0) ? max.int64(0) : std::numeric_limits<qint64>::min();
    };
    // The index counts on `skip` entries from a key at position p leading to position p + skip, so
    // the key `from` itself is entry 0 if it still exists. The skipping is done by the statement,
    // not by stepping over rows here.
    source.keyAfter = [this](const EventPlace& from, qint64 skip) -> std::optional<EventPlace> {
        auto query = connection()
                         .query(StoreDatabase::Sql::EventKeyAfter)
                         .bind(1, m_account.m_id)
                         .bind(2, from.date)
                         .bind(3, from.id)
                         .bind(4, skip)
                         .bind(9, qint64(connection().hasRemovals()));
        if (!query.next())
            return std::nullopt;
        return EventPlace{query.int64(0), query.int64(1)};
    };
    return source;
}

// Loads the whole log into memory; the paged reads below exist for views that need only a part.
QList<Event> EventLog::eventsSortedByDate() const
{
    QList<Event> events;
    auto query = connection().query(StoreDatabase::Sql::SelectEventLog).bind(1, m_account.m_id);
    while (query.next()) {
        if (!connection().isRemoving(query.int64(0)))
            events.append(eventFromRow(query));
    }
    return events;
}

QDateTime EventLog::firstEventDate() const
{
    auto query = connection().query(StoreDatabase::Sql::MinEventDate).bind(1, m_account.m_id);
    // An aggregate over no rows still returns one row, holding NULL, so both cases mean an empty
    // log.
    if (!query.next() || query.isNull(0))
        return {};
    return QDateTime::fromMSecsSinceEpoch(query.int64(0), Qt::UTC);
}

// Writes a sign-on or sign-off of the account and commits at once. An account without an id is
// refused, and an invalid date is stored as 0, the start of 1970.
bool EventLog::addSessionMark(bool signedOn, const QDateTime& date)
{
    if (!m_account.m_id)
        return false;
    const qint64 ms = date.isValid() ? date.toMSecsSinceEpoch() : 0;
    const bool written = m_store.write(connection()
                                           .query(StoreDatabase::Sql::InsertSessionMark)
                                           .bind(1, m_account.m_id)
                                           .bind(2, ms)
                                           .bind(3, qint64(signedOn ? 1 : 0)));
    // The commit stands first in the test so that it runs even when the write failed. The signal
    // follows only when both succeeded, so no listener hears of a mark the file lacks.
    if (!m_store.commitNow() || !written)
        return false;
    Q_EMIT m_account.sessionMarkAdded(QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC));
    return true;
}

namespace {

struct SessionMark
{
    qint64 date;
    bool signedOn;
};

// Means "not set" for times in milliseconds; 0 would not do, being a real date.
constexpr qint64 kNoTime = std::numeric_limits<qint64>::min();

QDateTime utc(qint64 ms)
{
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC);
}

// Steps to the next presence row (kind, date, id) that no removal under way is taking out.
bool nextKeptPresence(StoreQuery& query, const StoreDatabase& db)
{
    while (query.next()) {
        if (!db.isRemoving(query.int64(2)))
            return true;
    }
    return false;
}

} // namespace

// Merges the buddy's presence events with the account's session marks in order of date, carrying
// two facts along: since when the buddy is online (`start`) and a sign-on not yet followed by a
// presence (`signedOnAt`). For 1000 to 9000 with Online at 2000, Offline at 5000, Online at 7000
// and no marks, the spans are 2000–5000 and an open one, 7000–9000.
QList<PresenceSpan> EventLog::presenceSpans(const Buddy* buddy, const QDateTime& from,
                                            const QDateTime& to) const
{
    QList<PresenceSpan> spans;
    if (!buddy || !buddy->id() || !m_account.m_id || !from.isValid() || !to.isValid() || to < from)
        return spans;
    const qint64 fromMs = from.toMSecsSinceEpoch();
    const qint64 toMs = to.toMSecsSinceEpoch();
    StoreDatabase& db = connection();

    // Where the buddy stood at `from`: online since its last presence before it when that was
    // an "Online" and no session mark came in between; else, when the last mark since that
    // presence is a sign-on, perhaps online since the sign-on (an "Offline" will tell).
    qint64 start = kNoTime;
    qint64 signedOnAt = kNoTime; // a sign-on since the buddy's last presence
    {
        auto prior = db.query(StoreDatabase::Sql::LastPresenceBefore)
                         .bind(1, buddy->id())
                         .bind(2, fromMs)
                         .bind(3, m_account.m_id);
        const bool known = nextKeptPresence(prior, db);
        // Without an earlier presence the search for a mark reaches back to the beginning of time.
        const qint64 since = known ? prior.int64(1) : std::numeric_limits<qint64>::min() + 1;
        auto mark = db.query(StoreDatabase::Sql::LastSessionMarkBefore)
                        .bind(1, m_account.m_id)
                        .bind(2, since)
                        .bind(3, fromMs);
        // A mark outweighs the presence before it: after a sign-off nothing is known, after a
        // sign-on only that the buddy may be online. The old "Online" counts only when no mark
        // follows it.
        if (mark.next())
            signedOnAt = mark.int64(1) != 0 ? mark.int64(0) : kNoTime;
        else if (known && eventkind::isOnline(prior.text(0)))
            start = since;
    }

    // The lower bound of fromMs - 1 lets in a mark at exactly `from`, which the query for the
    // state before `from` leaves out.
    std::vector<SessionMark> marks;
    {
        auto query = db.query(StoreDatabase::Sql::SelectSessionMarks)
                         .bind(1, m_account.m_id)
                         .bind(2, fromMs - 1)
                         .bind(3, toMs);
        while (query.next())
            marks.push_back({query.int64(0), query.int64(1) != 0});
    }

    // Cuts a span to the asked range and drops it if nothing remains: with `from` at 1000,
    // 400–3000 becomes 1000–3000 and 400–1000 vanishes. An open span is kept even at zero length,
    // as it says the buddy is online at the end.
    const auto close = [&](qint64 begin, qint64 end, bool open) {
        begin = std::max(begin, fromMs);
        if (end > begin || open)
            spans.append({utc(begin), utc(end), open});
    };
    // Kept between calls, so each mark is passed once; this needs marks and events both sorted by
    // date.
    size_t nextMark = 0;
    const auto passMarksUntil = [&](qint64 date) {
        // Marks strictly before date; an event at the same time as a mark came first.
        for (; nextMark < marks.size() && marks[nextMark].date < date; ++nextMark) {
            const SessionMark& mark = marks[nextMark];
            // Either kind of mark ends a running span, a sign-on too: what was known before it no
            // longer holds.
            if (start != kNoTime) {
                close(start, mark.date, false);
                start = kNoTime;
            }
            signedOnAt = mark.signedOn ? mark.date : kNoTime;
        }
    };
    auto events = db.query(StoreDatabase::Sql::SelectPresenceRange)
                      .bind(1, buddy->id())
                      .bind(2, fromMs)
                      .bind(3, toMs)
                      .bind(4, m_account.m_id);
    while (nextKeptPresence(events, db)) {
        const qint64 date = events.int64(1);
        passMarksUntil(date);
        const QString kind = events.text(0);
        // A repeated online event leaves the earlier start alone. After a sign-on at 1000, "Online
        // at sign-in" at 1200 starts the span at 1000, a plain "Online" at 1200.
        if (eventkind::isOnline(kind)) {
            // Found online in the sign-in burst: online since the sign-in itself.
            if (start == kNoTime)
                start = kind == eventkind::kOnlineAtSignIn && signedOnAt != kNoTime ? signedOnAt : date;
        } else if (start != kNoTime) {
            close(start, date, false);
            start = kNoTime;
        } else if (signedOnAt != kNoTime) {
            // An "Offline" with no online event since the sign-on shows that the buddy was online
            // from the sign-on until now.
            close(signedOnAt, date, false);
        }
        // Any presence settles the question the sign-on left open, so a second "Offline" in a row
        // adds no span.
        signedOnAt = kNoTime;
    }
    // Marks after the last event can still end a running span. A sign-on left over here gives
    // none, since no presence confirmed it.
    passMarksUntil(std::numeric_limits<qint64>::max());
    if (start != kNoTime)
        close(start, toMs, true);
    return spans;
}

// The answer is the date of the last "Offline", or the first session mark after the last online
// event, or `now` when no mark followed, the one case that sets `onlineNow`. A buddy without any
// presence gives a null date.
QDateTime EventLog::lastSeen(const Buddy* buddy, const QDateTime& now, bool* onlineNow) const
{
    if (onlineNow)
        *onlineNow = false;
    if (!buddy || !buddy->id() || !m_account.m_id || !now.isValid())
        return {};
    const qint64 nowMs = now.toMSecsSinceEpoch();
    StoreDatabase& db = connection();
    // One past `now`, so that a presence at that very millisecond counts.
    auto last = db.query(StoreDatabase::Sql::LastPresenceBefore)
                    .bind(1, buddy->id())
                    .bind(2, nowMs + 1)
                    .bind(3, m_account.m_id);
    if (!nextKeptPresence(last, db))
        return {};
    const qint64 date = last.int64(1);
    if (!eventkind::isOnline(last.text(0)))
        return utc(date);
    auto mark =
        db.query(StoreDatabase::Sql::SelectSessionMarks).bind(1, m_account.m_id).bind(2, date).bind(3, nowMs);
    if (mark.next())
        return utc(mark.int64(0));
    if (onlineNow)
        *onlineNow = true;
    return utc(nowMs);
}

qint64 EventLog::eventCount() const
{
    return m_index.count();
}

// Turns positions into rows for the three range reads. The index picks the way in: from the newest
// end, or from the nearest anchor at or before `first`. `idsOnly` selects statements whose rows
// hold id and date alone, and `read` must match the columns of the chosen statement.
template <typename T, typename Read>
QList<T> EventLog::readRange(qint64 first, int count, bool idsOnly, Read read) const
{
    using Sql = StoreDatabase::Sql;
    QList<T> rows;
    // The index raises a negative `first` to 0 and cuts the count to what remains; a range past
    // the end is not valid and gives an empty list.
    const EventLogIndex::RangeSeek seek = m_index.seekRange(first, count);
    if (!seek.valid)
        return rows;
    StoreDatabase& db = connection();
    rows.reserve(seek.count);
    // With 10000 events, positions 9900 to 9949 mean skipping the 50 newest and reading the next
    // 50.
    if (seek.fromTail) {
        // Newest first from the end of the index, then turned around.
        auto query = db.query(idsOnly ? Sql::SelectEventIdTail : Sql::SelectEventTail)
                         .bind(1, m_account.m_id)
                         .bind(2, seek.count)
                         .bind(3, seek.offset)
                         .bind(9, qint64(db.hasRemovals()));
        while (query.next())
            rows.append(read(query));
        std::reverse(rows.begin(), rows.end());
        return rows;
    }
    // The offset counts from the anchor's key: position 2300 with an anchor at 2000 skips 300
    // entries.
    auto query = db.query(idsOnly ? Sql::SelectEventIdRangeFrom : Sql::SelectEventRangeFrom)
                     .bind(1, m_account.m_id)
                     .bind(2, seek.from.date)
                     .bind(3, seek.from.id)
                     .bind(4, seek.count)
                     .bind(5, seek.offset)
                     .bind(9, qint64(db.hasRemovals()));
    while (query.next())
        rows.append(read(query));
    return rows;
}

QList<Event> EventLog::eventsInRange(qint64 first, int count) const
{
    return readRange<Event>(first, count, false, eventFromRow);
}

QList<qint64> EventLog::eventIdsInRange(qint64 first, int count) const
{
    return readRange<qint64>(first, count, true, [](const StoreQuery& query) { return query.int64(0); });
}

QList<EventPlace> EventLog::eventKeysInRange(qint64 first, int count) const
{
    return readRange<EventPlace>(first, count, true, [](const StoreQuery& query) {
        // The row has the id first, while a place has the date first.
        return EventPlace{query.int64(1), query.int64(0)};
    });
}

EventSearch EventLog::searchFor(const EventFilter& filter) const
{
    QList<EventSearch::BuddyNames> buddies;
    // Names matter only for matching words, so a filter without words spares the query.
    if (!filter.words().isEmpty()) {
        // Every buddy in the file, those that have left the account included: their events stay.
        auto query = connection().query(StoreDatabase::Sql::SelectBuddyNames);
        while (query.next())
            buddies.append({query.int64(0), query.text(1), query.text(2)});
    }
    return EventSearch(filter, buddies);
}

// Searches the ids from `fromId` to `toId`, both included, in two steps: summaries first cut away
// blocks that cannot match, then each remaining range is searched row by row.
QList<EventPlace> EventLog::findEvents(const EventSearch& search, qint64 fromId, qint64 toId) const
{
    QList<EventPlace> found;
    if (fromId > toId || !m_account.m_id)
        return found;
    StoreDatabase& db = connection();
    // The stretch less the blocks whose search summary rules the words out, newest first.
    std::vector<std::pair<qint64, qint64>> ranges;
    // Upper end of the stretch not yet dealt with; it moves down as blocks are ruled out, which
    // needs the summaries newest first. For ids 100 to 499 and a ruled-out block of 200 to 299,
    // the ranges are 300–499 and then 100–199.
    qint64 high = toId;
    // Without words or a class no summary could rule anything out, so none is read.
    if (search.hasWords() || search.filter().kind != KindClass::All) {
        auto digests = db.query(StoreDatabase::Sql::SelectEventDigests)
                           .bind(1, EventDigest::blockOf(fromId))
                           .bind(2, EventDigest::blockOf(toId));
        while (digests.next()) {
            // A block that may match is left inside the stretch, just like a block that has no
            // summary yet and so never shows up in this loop.
            if (search.mayMatchDigest(digests.bytes(1)))
                continue;
            const qint64 block = digests.int64(0);
            const qint64 first = std::max(fromId, EventDigest::firstIdOf(block));
            const qint64 last = std::min(toId, EventDigest::lastIdOf(block));
            // False when two ruled-out blocks touch or the block reaches up to `toId`: there is
            // nothing between to search.
            if (last < high)
                ranges.emplace_back(last + 1, high);
            high = first - 1;
        }
    }
    // Ruling out the oldest block of the stretch leaves `high` below `fromId`, and no range
    // remains.
    if (high >= fromId)
        ranges.emplace_back(fromId, high);
    for (const auto& [from, to] : ranges) {
        auto query = db.query(StoreDatabase::Sql::SearchEvents)
                         .bind(2, from)
                         .bind(3, to)
                         .bind(4, m_account.m_id)
                         .bind(5, qint64(search.filter().kind));
        query.bindSearch(6, search.hasWords() ? &search : nullptr);
        while (query.next()) {
            if (!db.isRemoving(query.int64(0)))
                found.append({query.int64(1), query.int64(0)});
        }
    }
    return found;
}

// No account is bound: this is the highest id over the whole file, fit as an upper end for
// findEvents.
qint64 EventLog::lastEventId() const
{
    auto query = connection().query(StoreDatabase::Sql::MaxEventId);
    return query.next() ? query.int64(0) : 0;
}

// Keeps the order of the given ids. Those being removed, unknown or of another account are left
// out, so the result can be shorter than the list and must not be matched to it by index.
QList<Event> EventLog::eventsWithIds(const QList<qint64>& eventIds) const
{
    QList<Event> events;
    events.reserve(eventIds.size());
    for (qint64 id : eventIds) {
        if (connection().isRemoving(id))
            continue;
        auto query =
            connection().query(StoreDatabase::Sql::SelectEventById).bind(1, id).bind(2, m_account.m_id);
        if (query.next())
            events.append(eventFromRow(query));
    }
    return events;
}

// Keys already being removed and duplicates are dropped before the size decides the way, since the
// index later subtracts one event for each key it is given.
void EventLog::removeEventsWithKeys(const QList<EventPlace>& keys)
{
    StoreDatabase& db = connection();
    std::vector<EventPlace> byId;
    byId.reserve(size_t(keys.size()));
    for (const EventPlace& key : keys) {
        if (!db.isRemoving(key.id))
            byId.push_back(key);
    }
    // The date only breaks ties, so that among keys with the same id it is always the one with the
    // smallest date that stays.
    const auto idOrder = [](const EventPlace& a, const EventPlace& b) {
        return a.id != b.id ? a.id < b.id : a.date < b.date;
    };
    std::sort(byId.begin(), byId.end(), idOrder);
    byId.erase(std::unique(byId.begin(), byId.end(),
                           [](const EventPlace& a, const EventPlace& b) { return a.id == b.id; }),
               byId.end());
    // removeEventLog draws the same line, so a list of exactly kRemovalSlice ids is deleted there
    // directly and not sent on to the queue.
    if (byId.size() > size_t(GWDataManager::kRemovalSlice)) {
        removeKeys(std::move(byId));
        return;
    }
    QList<qint64> ids;
    for (const EventPlace& key : byId)
        ids.append(key.id);
    removeEventLog(ids); // a few: each is looked up
}

// Expects keys without duplicates and without any already under removal; both callers see to that.
void EventLog::removeKeys(std::vector<EventPlace> keys)
{
    // Written down at once and gone from every read of the log; the rows themselves go a slice
    // per pass of the event loop.
    if (keys.empty())
        return;
    QList<qint64> removed;
    removed.reserve(qsizetype(keys.size()));
    for (const EventPlace& key : keys)
        removed.append(key.id);
    // If the removal cannot be started, the index and the listeners are left as they were.
    if (!m_store.m_removals->start(m_account.m_id, keys))
        return;
    // Comes after the start because the index may look up the next remaining key in place of a
    // removed anchor, and that read must already pass over these rows.
    m_index.noteRemoved(std::move(keys));
    Q_EMIT m_account.eventsRemoved(removed);
}

// Count and anchors were moved by keys that cannot be relied on, so both are dropped and read
// afresh when next needed. That happens before the signal, whose listeners may read the log at
// once.
void EventLog::keysWereWrong(const QList<qint64>& ids)
{
    m_index.forget();
    Q_EMIT m_account.eventsRemoved(ids);
}

// Finds the dates that belong to the ids, which must be sorted ascending without duplicates. Ids
// not in this account's log get no key.
std::vector<EventPlace> EventLog::keysOfEvents(const std::vector<qint64>& sortedIds) const
{
    // A stretch of the table at a time, by id: many removed rows lie close together (a block
    // of the log, every few rows of one), and a stretch is read in one pass.
    constexpr qint64 kStretch = 4096;
    std::vector<EventPlace> keys;
    keys.reserve(sortedIds.size());
    for (size_t i = 0; i < sortedIds.size();) {
        size_t last = i;
        // Ids 10, 50, 4000 and 9000 make two stretches: 10 to 4000, as 3990 is below 4096, and
        // 9000 alone.
        while (last + 1 < sortedIds.size() && sortedIds[last + 1] - sortedIds[i] < kStretch)
            ++last;
        auto query = connection()
                         .query(StoreDatabase::Sql::SelectEventKeysBetween)
                         .bind(1, sortedIds[i])
                         .bind(2, sortedIds[last])
                         .bind(3, m_account.m_id);
        // Rows and wanted ids are walked side by side, both ascending: rows nobody asked for are
        // passed over, and so are ids without a row.
        size_t next = i;
        while (next <= last && query.next()) {
            const qint64 id = query.int64(0);
            while (next <= last && sortedIds[next] < id)
                ++next;
            if (next <= last && sortedIds[next] == id)
                keys.push_back({query.int64(1), id});
        }
        i = last + 1;
    }
    return keys;
}

// Deletes a short list row by row in one transaction; a long one is given to removeKeys once its
// dates are known.
void EventLog::removeEventLog(const QList<qint64>& eventIds)
{
    StoreDatabase& db = connection();
    if (eventIds.size() > GWDataManager::kRemovalSlice) {
        std::vector<qint64> ids;
        ids.reserve(size_t(eventIds.size()));
        for (qint64 id : eventIds) {
            if (!db.isRemoving(id))
                ids.push_back(id);
        }
        std::sort(ids.begin(), ids.end());
        ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
        // Counted again, as duplicates and rows already under removal may have made the list short
        // enough for the direct way.
        if (ids.size() > size_t(GWDataManager::kRemovalSlice)) {
            removeKeys(keysOfEvents(ids));
            return;
        }
    }
    QList<qint64> removed;
    std::vector<EventPlace> removedKeys;
    QSet<qint64> seen;
    // The deletes and the dropping of summaries share this transaction, so the file never holds a
    // summary of rows it has lost.
    db.begin();
    // The anchors move by the removed keys; without anchors only the count changes.
    const bool needKeys = m_index.hasAnchors();
    for (qint64 id : eventIds) {
        if (seen.contains(id) || db.isRemoving(id))
            continue;
        seen.insert(id);
        qint64 date = 0;
        if (needKeys) {
            auto key = db.query(StoreDatabase::Sql::SelectEventDate).bind(1, id).bind(2, m_account.m_id);
            if (!key.next())
                continue; // not in this log
            date = key.int64(0);
        }
        // An id that matched no row in this account changes nothing and is not reported as
        // removed.
        if (m_store.write(db.query(StoreDatabase::Sql::DeleteEvent).bind(1, id).bind(2, m_account.m_id)) &&
            db.changes() > 0) {
            removed.append(id);
            removedKeys.push_back({date, id});
        }
    }
    // The search summaries of their blocks go with them (written again later without them).
    m_store.m_digests->dropBlocksOf(std::vector<qint64>(removed.begin(), removed.end()));
    // Nothing changes in memory unless the file lost the rows too.
    if (!m_store.commitNow() || removed.isEmpty())
        return;
    // The deleted rows were overwritten (secure_delete); emptying the log removes the old
    // copies of their pages from the write-ahead log file too, now or once its readers let go.
    m_store.m_eraser->erase();
    m_store.m_digests->schedule();
    // The rows must be gone from the file by now, because the index may read the key that follows
    // a removed anchor.
    m_index.noteRemoved(std::move(removedKeys));
    Q_EMIT m_account.eventsRemoved(removed);
}

} // namespace gw
