#pragma once

#include "store/EventLogIndex.h"
#include "store/EventSearch.h"
#include "store/Records.h"

#include <QDateTime>
#include <QList>
#include <vector>

namespace gw {

class GWDataManager;
class StoreDatabase;

// One account's event log in the store file: its reads (ranges over the index, the whole log,
// events by id), its search, its removals (small ones at once, large ones through the store's
// RemovalQueue) and the presence read from it (spans, last seen, session marks). Account
// forwards to it under its own names; its signals are the account's.
class EventLog
{
public:
    EventLog(GWDataManager& store, Account& account);
    EventLog(const EventLog&) = delete;
    EventLog& operator=(const EventLog&) = delete;

    QList<Event> eventsSortedByDate() const;
    qint64 eventCount() const;
    QList<Event> eventsInRange(qint64 first, int count) const;
    QList<qint64> eventIdsInRange(qint64 first, int count) const;
    QList<EventPlace> eventKeysInRange(qint64 first, int count) const;
    EventSearch searchFor(const EventFilter& filter) const;
    QList<EventPlace> findEvents(const EventSearch& search, qint64 fromId, qint64 toId) const;
    qint64 lastEventId() const;
    QList<Event> eventsWithIds(const QList<qint64>& eventIds) const;
    void removeEventLog(const QList<qint64>& eventIds);
    void removeEventsWithKeys(const QList<EventPlace>& keys);
    QDateTime firstEventDate() const;

    bool addSessionMark(bool signedOn, const QDateTime& date);
    QList<PresenceSpan> presenceSpans(const Buddy* buddy, const QDateTime& from, const QDateTime& to) const;
    QDateTime lastSeen(const Buddy* buddy, const QDateTime& now, bool* onlineNow) const;

    // An event with this key was added to the log (and committed).
    void noteAppended(const EventPlace& key) { m_index.noteAppended(key); }
    // Keys given to a removal were not all this log's: its length and anchors are read afresh,
    // and observers hear of these ids again.
    void keysWereWrong(const QList<qint64>& ids);

private:
    StoreDatabase& connection() const; // the store's connection
    EventLogIndex::Source indexSource();
    template <typename T, typename Read>
    QList<T> readRange(qint64 first, int count, bool idsOnly, Read read) const;
    // The keys of these events of this log (ids ascending); ids not in it are left out.
    std::vector<EventPlace> keysOfEvents(const std::vector<qint64>& sortedIds) const;
    // Removes the events with these keys (ids ascending, unique): written down and done in
    // slices.
    void removeKeys(std::vector<EventPlace> keys);

    GWDataManager& m_store;
    Account& m_account;
    EventLogIndex m_index; // the log's length and the anchors of its range reads
};

} // namespace gw
