#pragma once

#include "store/EventLogIndex.h"
#include "store/EventSearch.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>
#include <vector>

namespace gw {

class Account;
class Buddy;
class EventLog;
class GWDataManager;
class StoreDatabase;

// One entry of an account's event log. Events live in the store file and are read on
// demand, so an Event is a value: a snapshot of its row.
struct Event
{
    qint64 id = 0;      // row identity, unique in the store
    qint64 buddyId = 0; // the buddy it belongs to
    QString kind;       // "Online", "Offline", "Message: ...", "Began Typing", "Paused Typing"
    QDateTime date;     // UTC, millisecond precision
    QString buddyName;  // the buddy's nickname when the event was added
};

// A stretch of time a buddy was online, as far as the log tells: from an "Online" event to the
// next "Offline", sign-off or sign-on of the account's session. Clipped to the range asked for;
// `open` when it goes on past the end of that range (still online, if the range ends now).
struct PresenceSpan
{
    QDateTime start; // UTC
    QDateTime end;   // UTC
    bool open = false;
    bool operator==(const PresenceSpan& other) const = default;
};

// A buddy of one account: one per roster contact or message sender. There is exactly one
// Buddy object per stored buddy, owned by the data manager; compare buddies by pointer.
class Buddy final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(Buddy)
public:
    qint64 id() const { return m_id; }
    QString jabberID() const { return m_jabberID; }
    QString nickname() const { return m_nickname; } // may be empty (null) after a roster sync
    bool notify() const { return m_notify; }
    // Whether the buddy has ever been in the account's roster. A sender known only from
    // messages has not; ticking such a buddy could never bring a presence.
    bool inRoster() const { return m_inRoster; }
    // The account whose buddies hold this one; null once it has been detached.
    Account* account() const { return m_account; }

    // Setters write through to the store file at once; when that fails, nothing changes.
    void setJabberID(const QString& jid);
    void setNickname(const QString& nickname);
    void setNotify(bool notify);
    // Set once the roster names the buddy; the account's buddy list counts as changed.
    void setInRoster(bool inRoster);

    // Adds an event of this kind and date, with a copy of the current nickname, to the
    // buddy's account's event log; saved before it returns. Observers of the account's
    // event log run inside this call, after the save. When the save fails the event has id 0
    // and no observer hears of it.
    Event addEventOfKind(const QString& kind, const QDateTime& date);
    // The same for a message known by these names (see the account's message keys), unless
    // one of them names a message the account has logged already: then nothing is added and
    // the result is empty. The event and its names are saved together. A date older than the
    // newest event's puts it in its place in the log, not at the end.
    std::optional<Event> addMessageEvent(const QString& kind, const QDateTime& date, const QStringList& keys);

    // Plain, case-sensitive comparison of nicknames: <0, 0, >0.
    int compareWithBuddy(const Buddy* other) const;

    // A printable description for log lines: the JID and nickname.
    QString description() const;

Q_SIGNALS:
    void changed(); // JID, nickname, notify or inRoster changed

private:
    friend class Account;
    friend class GWDataManager;
    explicit Buddy(GWDataManager* store);
    template <typename Value> bool writeField(int sql, const Value& value);
    // Adds an event; with keys, only when none of them is known yet (else empty).
    std::optional<Event> addEvent(const QString& kind, const QDateTime& date, const QStringList& keys);
    GWDataManager* m_store;
    qint64 m_id = 0;
    QString m_jabberID;
    QString m_nickname;
    bool m_notify = false;
    bool m_inRoster = false;
    Account* m_account = nullptr;
};

// One chat-service username with its buddies and its event log.
class Account final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(Account)
public:
    qint64 id() const { return m_id; }
    QString username() const { return m_username; }

    // The buddies attached to this account, in the order they were attached.
    const QList<Buddy*>& buddies() const { return m_buddies; }
    // A new map from JID to buddy; of two buddies with one JID, the later wins.
    QHash<QString, Buddy*> buddiesByJID() const;
    // The buddy with exactly this JID, or a new one (nickname = JID, notify off, not in the
    // roster: a sender known from messages only), saved.
    Buddy* buddyWithJID(const QString& jid);
    // The first buddy with exactly this JID, or none; nothing is made.
    Buddy* firstBuddyWithJID(const QString& jid) const;
    // A new buddy attached to this account, JID then nickname set. Saved by saveContext().
    // It counts as named by the roster unless inRoster says otherwise.
    Buddy* addBuddyWithJID(const QString& jid, const QString& nickname, bool inRoster = true);
    // A new buddy of the roster not yet attached to any account (for attaching many in one change).
    Buddy* insertBuddy(const QString& jid, const QString& nickname);
    // Attach several buddies in one change (one buddiesChanged), and detach one.
    void addBuddies(const QList<Buddy*>& buddies);
    void removeBuddiesObject(Buddy* buddy);

    // The event log. Nothing here loads the whole log unless asked to.
    QList<Event> eventsSortedByDate() const;                      // the whole log, oldest first
    qint64 eventCount() const;                                    // without reading rows
    QList<Event> eventsInRange(qint64 first, int count) const;    // rows [first, first+count) in date order
    QList<qint64> eventIdsInRange(qint64 first, int count) const; // their ids only, read from the index
    QList<EventPlace> eventKeysInRange(qint64 first, int count) const; // their keys, from the index too
    // A search of this log made ready: the filter with the buddies its words name.
    EventSearch searchFor(const EventFilter& filter) const;
    // The events of this log with ids in [fromId, toId] that pass the search, newest id first.
    // A search walks the ids downwards a stretch at a time (kSearchStretch ids), so every call
    // does bounded work.
    QList<EventPlace> findEvents(const EventSearch& search, qint64 fromId, qint64 toId) const;
    static constexpr qint64 kSearchStretch = 8192;
    // The highest event id in the store (0 when there are none).
    qint64 lastEventId() const;
    // These events of this log, in the given order; ids not in it are left out.
    QList<Event> eventsWithIds(const QList<qint64>& eventIds) const;
    // Removes these events from the log in one change and erases them from the file.
    void removeEventLog(const QList<qint64>& eventIds);
    // The same for events whose keys were read from this log (eventKeysInRange), which spares
    // reading them again. A key not in the log (a date that is not the event's) removes nothing;
    // when one turns up, the log's length and anchors are read afresh and eventsRemoved tells
    // of the keys' ids once more.
    void removeEventsWithKeys(const QList<EventPlace>& keys);
    // The date of the oldest event in the log; invalid when it is empty. One index seek.
    QDateTime firstEventDate() const;

    // Records that a session of this account signed on (true) or off (false) at date: every
    // presence of the buddies ends there. Saved before it returns; false when that failed.
    bool addSessionMark(bool signedOn, const QDateTime& date);
    // The buddy's online spans that overlap [from, to], clipped to it, oldest first. Read from
    // the presence index and the session marks: a few seeks, never the whole log. An "Online"
    // while already online continues the span; an "Offline" while offline right after a
    // sign-on ends a span that began at the sign-on (the sign-in burst swallows the first
    // presence of every buddy already online).
    QList<PresenceSpan> presenceSpans(const Buddy* buddy, const QDateTime& from, const QDateTime& to) const;
    // When the buddy was last known online as of now: now itself while online (onlineNow set),
    // else the end of its last span; invalid when never seen online.
    QDateTime lastSeen(const Buddy* buddy, const QDateTime& now, bool* onlineNow = nullptr) const;

Q_SIGNALS:
    // Each is emitted once per change, synchronously, after both sides of the relation are set.
    void buddiesChanged();
    void eventAdded(const gw::Event& event); // appended to the log (newest date so far, usually)
    void eventsRemoved(const QList<qint64>& eventIds);
    void sessionMarkAdded(const QDateTime& date); // a sign-on or sign-off was recorded

public:
    ~Account() override;

private:
    friend class Buddy;
    friend class EventLog;
    friend class GWDataManager;
    explicit Account(GWDataManager* store);

    // Keys given to removeEventLog were not all this log's: its length and anchors are read
    // afresh, and observers hear of these ids again.
    void logKeysWereWrong(const QList<qint64>& ids);
    void buddiesAltered();
    void takeBuddy(Buddy* buddy);

    GWDataManager* m_store;
    qint64 m_id = 0;
    QString m_username;
    QList<Buddy*> m_buddies;
    mutable QHash<QString, Buddy*> m_firstByJID; // rebuilt on demand after a change
    mutable bool m_firstByJIDValid = false;
    std::unique_ptr<EventLog> m_log; // the event log's reads, search, removals and presence
};

} // namespace gw
