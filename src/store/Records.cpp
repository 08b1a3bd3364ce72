#include "store/Records.h"

#include "store/EventDigestWriter_p.h"
#include "store/EventLog_p.h"
#include "store/GWDataManager.h"
#include "store/StoreDatabase_p.h"

namespace gw {

namespace {

bool sameText(const QString& a, const QString& b)
{
    return a == b && a.isNull() == b.isNull();
}

} // namespace

// ---- Buddy

Buddy::Buddy(GWDataManager* store)
    : m_store(store)
{}

// A field is changed in memory only once the file holds it: on a failed save nothing changes.
// A buddy without a row (its insert was undone) lives in memory only until it is attached.
template <typename Value> bool Buddy::writeField(int sql, const Value& value)
{
    const bool written =
        !m_id || m_store->write(m_store->m_db->query(StoreDatabase::Sql(sql)).bind(1, m_id).bind(2, value));
    return m_store->commitNow() && written;
}

void Buddy::setJabberID(const QString& jid)
{
    if (sameText(m_jabberID, jid) || !writeField(int(StoreDatabase::Sql::UpdateBuddyJabberID), jid))
        return;
    m_jabberID = jid;
    if (m_account)
        m_account->m_firstByJIDValid = false;
    Q_EMIT changed();
}

void Buddy::setNickname(const QString& nickname)
{
    if (sameText(m_nickname, nickname) || !writeField(int(StoreDatabase::Sql::UpdateBuddyNickname), nickname))
        return;
    m_nickname = nickname;
    Q_EMIT changed();
}

void Buddy::setNotify(bool notify)
{
    if (m_notify == notify || !writeField(int(StoreDatabase::Sql::UpdateBuddyNotify), qint64(notify)))
        return;
    m_notify = notify;
    Q_EMIT changed();
}

void Buddy::setInRoster(bool inRoster)
{
    if (m_inRoster == inRoster || !writeField(int(StoreDatabase::Sql::UpdateBuddyInRoster), qint64(inRoster)))
        return;
    m_inRoster = inRoster;
    Q_EMIT changed();
    // Lists that show only the roster's buddies gain or lose this one.
    if (m_account)
        Q_EMIT m_account->buddiesChanged();
}

Event Buddy::addEventOfKind(const QString& kind, const QDateTime& date)
{
    return *addEvent(kind, date, {});
}

std::optional<Event> Buddy::addMessageEvent(const QString& kind, const QDateTime& date,
                                            const QStringList& keys)
{
    return addEvent(kind, date, keys);
}

std::optional<Event> Buddy::addEvent(const QString& kind, const QDateTime& date, const QStringList& keys)
{
    Event event;
    event.buddyId = m_id;
    event.kind = kind;
    const qint64 ms = date.isValid() ? date.toMSecsSinceEpoch() : 0;
    event.date = QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC);
    event.buddyName = m_nickname;
    if (!m_id)
        return event; // a buddy without a row has no log to add to

    StoreDatabase& db = *m_store->m_db;
    const qint64 accountId = m_account ? m_account->m_id : 0;
    const bool named = accountId != 0 && !keys.isEmpty();
    if (named) {
        for (const QString& key : keys) {
            auto seen = db.query(StoreDatabase::Sql::SelectMessageKey).bind(1, accountId).bind(2, key);
            if (seen.next())
                return std::nullopt; // logged already, under this name
        }
        m_store->openBatch(); // the event and its names stand or fall together
    }
    auto query = db.query(StoreDatabase::Sql::InsertEvent);
    if (accountId)
        query.bind(1, accountId);
    else
        query.bindNull(1);
    query.bind(2, m_id).bind(3, kind).bind(4, ms).bind(5, m_nickname);
    bool written = m_store->write(std::move(query));
    const qint64 id = db.lastInsertId();
    for (qsizetype i = 0; named && written && i < keys.size(); ++i) {
        written = m_store->write(db.query(StoreDatabase::Sql::InsertMessageKey)
                                     .bind(1, accountId)
                                     .bind(2, keys.at(i))
                                     .bind(3, ms));
    }
    // Committed before the log's observers hear of it, so they never see an event that a
    // failed save takes back.
    if (!m_store->commitNow() || !written)
        return event; // not saved: nothing to show in the log either
    event.id = id;
    m_store->m_digests->noteEventAdded(id);
    if (m_account) {
        // An event dated before the newest takes its place by date: the log's index moves the
        // rows after it on.
        m_account->m_log->noteAppended({ms, event.id});
        Q_EMIT m_account->eventAdded(event);
    }
    return event;
}

int Buddy::compareWithBuddy(const Buddy* other) const
{
    if (!other)
        return 1;
    return QString::compare(m_nickname, other->m_nickname, Qt::CaseSensitive);
}

QString Buddy::description() const
{
    // Written into a log line with every message: put together in one allocation, not parsed
    // from a pattern.
    return QStringLiteral("Buddy(") + m_jabberID + QStringLiteral(", \"") + m_nickname +
           QStringLiteral("\")");
}

// ---- Account

Account::Account(GWDataManager* store)
    : QObject(store)
    , m_store(store)
    , m_log(std::make_unique<EventLog>(*store, *this))
{}

Account::~Account() = default;

QHash<QString, Buddy*> Account::buddiesByJID() const
{
    QHash<QString, Buddy*> byJID;
    byJID.reserve(m_buddies.size());
    for (Buddy* buddy : m_buddies)
        byJID.insert(buddy->m_jabberID, buddy);
    return byJID;
}

Buddy* Account::firstBuddyWithJID(const QString& jid) const
{
    if (!m_firstByJIDValid) {
        m_firstByJID.clear();
        m_firstByJID.reserve(m_buddies.size());
        for (Buddy* buddy : m_buddies) {
            if (!m_firstByJID.contains(buddy->m_jabberID))
                m_firstByJID.insert(buddy->m_jabberID, buddy);
        }
        m_firstByJIDValid = true;
    }
    return m_firstByJID.value(jid);
}

Buddy* Account::buddyWithJID(const QString& jid)
{
    if (Buddy* buddy = firstBuddyWithJID(jid))
        return buddy;
    Buddy* buddy = addBuddyWithJID(jid, jid, false);
    m_store->commitNow();
    return buddy;
}

Buddy* Account::addBuddyWithJID(const QString& jid, const QString& nickname, bool inRoster)
{
    if (!m_store->saveAccount(this)) {
        Buddy* buddy = m_store->newBuddy(jid, nickname); // saves fail: in memory only, unattached
        buddy->m_inRoster = inRoster;
        return buddy;
    }
    m_store->openBatch();
    Buddy* buddy = m_store->newBuddy(jid, nickname);
    buddy->m_inRoster = inRoster;
    m_store->insertBuddyRow(buddy, this);
    buddy->m_account = this;
    m_buddies.append(buddy);
    // Appended last, so it is the first with its JID only if no other has it: the map takes it
    // in place of a rebuild, or a stream of new senders would cost time quadratic in their number.
    if (m_firstByJIDValid && !m_firstByJID.contains(buddy->m_jabberID))
        m_firstByJID.insert(buddy->m_jabberID, buddy);
    m_store->recordUndo({this}, [this, buddy] {
        takeBuddy(buddy);
        buddy->m_account = nullptr;
    });
    Q_EMIT buddiesChanged();
    return buddy;
}

Buddy* Account::insertBuddy(const QString& jid, const QString& nickname)
{
    m_store->openBatch();
    Buddy* buddy = m_store->newBuddy(jid, nickname);
    buddy->m_inRoster = true;
    m_store->insertBuddyRow(buddy, nullptr);
    return buddy;
}

void Account::takeBuddy(Buddy* buddy)
{
    // Undo removes the newest first, so the buddy is usually the last.
    if (!m_buddies.isEmpty() && m_buddies.constLast() == buddy)
        m_buddies.removeLast();
    else
        m_buddies.removeOne(buddy);
}

void Account::addBuddies(const QList<Buddy*>& buddies)
{
    QList<Account*> leftBehind;
    bool added = false;
    for (Buddy* buddy : buddies) {
        if (!buddy || buddy->m_store != m_store || buddy->m_account == this)
            continue;
        if (!added && !m_store->saveAccount(this))
            return;
        if (!added)
            m_store->openBatch();
        added = true;
        Account* previous = buddy->m_account;
        qsizetype index = -1;
        if (previous) {
            index = previous->m_buddies.indexOf(buddy);
            previous->m_buddies.removeAt(index);
            previous->buddiesAltered();
            if (!leftBehind.contains(previous))
                leftBehind.append(previous);
        }
        if (buddy->m_id) {
            m_store->write(m_store->m_db->query(StoreDatabase::Sql::UpdateBuddyAttachment)
                               .bind(1, buddy->m_id)
                               .bind(2, m_id)
                               .bind(3, m_store->m_nextBuddyPosition++));
        } else {
            m_store->insertBuddyRow(buddy, this); // its insert was undone: saved as it is now
        }
        buddy->m_account = this;
        m_buddies.append(buddy);
        m_store->recordUndo({this, previous}, [this, buddy, previous, index] {
            takeBuddy(buddy);
            buddy->m_account = previous;
            if (previous)
                previous->m_buddies.insert(index, buddy);
        });
    }
    if (!added)
        return;
    buddiesAltered();
    for (Account* previous : std::as_const(leftBehind))
        Q_EMIT previous->buddiesChanged();
    Q_EMIT buddiesChanged();
}

void Account::removeBuddiesObject(Buddy* buddy)
{
    if (!buddy || buddy->m_account != this)
        return;
    m_store->openBatch();
    m_store->write(m_store->m_db->query(StoreDatabase::Sql::UpdateBuddyAttachment)
                       .bind(1, buddy->m_id)
                       .bindNull(2)
                       .bindNull(3));
    const qsizetype index = m_buddies.indexOf(buddy);
    m_buddies.removeAt(index);
    buddy->m_account = nullptr;
    m_store->recordUndo({this}, [this, buddy, index] {
        m_buddies.insert(index, buddy);
        buddy->m_account = this;
    });
    buddiesAltered();
    Q_EMIT buddiesChanged();
}

void Account::buddiesAltered()
{
    m_firstByJIDValid = false;
}

// ---- Account's event log (EventLog)

QList<Event> Account::eventsSortedByDate() const
{
    return m_log->eventsSortedByDate();
}

qint64 Account::eventCount() const
{
    return m_log->eventCount();
}

QList<Event> Account::eventsInRange(qint64 first, int count) const
{
    return m_log->eventsInRange(first, count);
}

QList<qint64> Account::eventIdsInRange(qint64 first, int count) const
{
    return m_log->eventIdsInRange(first, count);
}

QList<EventPlace> Account::eventKeysInRange(qint64 first, int count) const
{
    return m_log->eventKeysInRange(first, count);
}

EventSearch Account::searchFor(const EventFilter& filter) const
{
    return m_log->searchFor(filter);
}

QList<EventPlace> Account::findEvents(const EventSearch& search, qint64 fromId, qint64 toId) const
{
    return m_log->findEvents(search, fromId, toId);
}

qint64 Account::lastEventId() const
{
    return m_log->lastEventId();
}

QList<Event> Account::eventsWithIds(const QList<qint64>& eventIds) const
{
    return m_log->eventsWithIds(eventIds);
}

void Account::removeEventLog(const QList<qint64>& eventIds)
{
    m_log->removeEventLog(eventIds);
}

void Account::removeEventsWithKeys(const QList<EventPlace>& keys)
{
    m_log->removeEventsWithKeys(keys);
}

QDateTime Account::firstEventDate() const
{
    return m_log->firstEventDate();
}

bool Account::addSessionMark(bool signedOn, const QDateTime& date)
{
    return m_log->addSessionMark(signedOn, date);
}

QList<PresenceSpan> Account::presenceSpans(const Buddy* buddy, const QDateTime& from,
                                           const QDateTime& to) const
{
    return m_log->presenceSpans(buddy, from, to);
}

QDateTime Account::lastSeen(const Buddy* buddy, const QDateTime& now, bool* onlineNow) const
{
    return m_log->lastSeen(buddy, now, onlineNow);
}

void Account::logKeysWereWrong(const QList<qint64>& ids)
{
    m_log->keysWereWrong(ids);
}

} // namespace gw
