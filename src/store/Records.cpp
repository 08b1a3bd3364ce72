#include "store/Records.h"

#include "store/GWDataManager.h"
#include "store/StoreDatabase.h"

#include <QSet>
#include <algorithm>
#include <limits>

namespace gw {

namespace {

bool sameText(const QString& a, const QString& b)
{
    return a == b && a.isNull() == b.isNull();
}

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

// ---- Buddy

Buddy::Buddy(GWDataManager* store)
    : m_store(store)
{}

void Buddy::setJabberID(const QString& jid)
{
    if (sameText(m_jabberID, jid))
        return;
    m_jabberID = jid;
    m_store->m_db->query(StoreDatabase::Sql::UpdateBuddyJabberID).bind(1, m_id).bind(2, jid).exec();
    if (m_account)
        m_account->m_firstByJIDValid = false;
    m_store->commitNow();
    Q_EMIT changed();
}

void Buddy::setNickname(const QString& nickname)
{
    if (sameText(m_nickname, nickname))
        return;
    m_nickname = nickname;
    m_store->m_db->query(StoreDatabase::Sql::UpdateBuddyNickname).bind(1, m_id).bind(2, nickname).exec();
    m_store->commitNow();
    Q_EMIT changed();
}

void Buddy::setNotify(bool notify)
{
    if (m_notify == notify)
        return;
    m_notify = notify;
    m_store->m_db->query(StoreDatabase::Sql::UpdateBuddyNotify).bind(1, m_id).bind(2, qint64(notify)).exec();
    m_store->commitNow();
    Q_EMIT changed();
}

Event Buddy::addEventOfKind(const QString& kind, const QDateTime& date)
{
    Event event;
    event.buddyId = m_id;
    event.kind = kind;
    const qint64 ms = date.isValid() ? date.toMSecsSinceEpoch() : 0;
    event.date = QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC);
    event.buddyName = m_nickname;

    auto query = m_store->m_db->query(StoreDatabase::Sql::InsertEvent);
    if (m_account && m_account->m_id)
        query.bind(1, m_account->m_id);
    else
        query.bindNull(1);
    if (m_id)
        query.bind(2, m_id);
    else
        query.bindNull(2);
    query.bind(3, kind).bind(4, ms).bind(5, m_nickname);
    if (!query.exec())
        return event; // not saved: nothing to show in the log either
    event.id = m_store->m_db->lastInsertId();

    if (m_account) {
        m_account->noteEventAppended({ms, event.id});
        Q_EMIT m_account->eventAdded(event);
    }
    m_store->commitNow();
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
    return QStringLiteral("Buddy(%1, \"%2\")").arg(m_jabberID, m_nickname);
}

// ---- Account

Account::Account(GWDataManager* store)
    : QObject(store)
    , m_store(store)
{}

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
    Buddy* buddy = addBuddyWithJID(jid, jid);
    m_store->commitNow();
    return buddy;
}

Buddy* Account::addBuddyWithJID(const QString& jid, const QString& nickname)
{
    m_store->openBatch();
    Buddy* buddy = m_store->makeBuddy(this, jid, nickname);
    buddy->m_account = this;
    m_buddies.append(buddy);
    buddiesAltered();
    Q_EMIT buddiesChanged();
    return buddy;
}

Buddy* Account::insertBuddy(const QString& jid, const QString& nickname)
{
    m_store->openBatch();
    return m_store->makeBuddy(nullptr, jid, nickname);
}

void Account::addBuddies(const QList<Buddy*>& buddies)
{
    QList<Account*> leftBehind;
    bool added = false;
    for (Buddy* buddy : buddies) {
        if (!buddy || buddy->m_store != m_store || buddy->m_account == this)
            continue;
        if (!added)
            m_store->openBatch();
        added = true;
        if (Account* previous = buddy->m_account) {
            previous->m_buddies.removeOne(buddy);
            previous->buddiesAltered();
            if (!leftBehind.contains(previous))
                leftBehind.append(previous);
        }
        m_store->m_db->query(StoreDatabase::Sql::UpdateBuddyAttachment)
            .bind(1, buddy->m_id)
            .bind(2, m_id)
            .bind(3, m_store->m_nextBuddyPosition++)
            .exec();
        buddy->m_account = this;
        m_buddies.append(buddy);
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
    m_store->m_db->query(StoreDatabase::Sql::UpdateBuddyAttachment)
        .bind(1, buddy->m_id)
        .bindNull(2)
        .bindNull(3)
        .exec();
    m_buddies.removeOne(buddy);
    buddy->m_account = nullptr;
    buddiesAltered();
    Q_EMIT buddiesChanged();
}

void Account::buddiesAltered()
{
    m_firstByJIDValid = false;
}

QList<Event> Account::eventsSortedByDate() const
{
    QList<Event> events;
    auto query = m_store->m_db->query(StoreDatabase::Sql::SelectEventLog).bind(1, m_id);
    while (query.next())
        events.append(eventFromRow(query));
    return events;
}

void Account::ensureEventCount() const
{
    if (m_eventCount >= 0)
        return;
    auto count = m_store->m_db->query(StoreDatabase::Sql::CountEvents).bind(1, m_id);
    m_eventCount = count.next() ? count.int64(0) : 0;
    auto max = m_store->m_db->query(StoreDatabase::Sql::MaxEventDate).bind(1, m_id);
    m_maxEventDate = max.next() && !max.isNull(0) ? max.int64(0) : std::numeric_limits<qint64>::min();
}

qint64 Account::eventCount() const
{
    ensureEventCount();
    return m_eventCount;
}

void Account::extendAnchorsTo(qint64 position) const
{
    const auto wanted = size_t(position / kStride) + 1;
    // Each step reads only index keys: it seeks to the last anchor and skips kStride entries
    // inside SQLite, which is much cheaper than stepping over them one row at a time.
    while (m_anchors.size() < wanted) {
        EventKey from{std::numeric_limits<qint64>::min(), std::numeric_limits<qint64>::min()};
        qint64 skip = 0;
        if (!m_anchors.empty()) {
            from = m_anchors.back();
            skip = kStride;
        }
        auto query = m_store->m_db->query(StoreDatabase::Sql::EventKeyAfter)
                         .bind(1, m_id)
                         .bind(2, from.date)
                         .bind(3, from.id)
                         .bind(4, skip);
        if (!query.next())
            return;
        m_anchors.push_back({query.int64(0), query.int64(1)});
    }
}

QList<Event> Account::eventsInRange(qint64 first, int count) const
{
    QList<Event> events;
    ensureEventCount();
    first = std::max<qint64>(first, 0);
    if (count <= 0 || first >= m_eventCount)
        return events;
    extendAnchorsTo(first);
    const size_t anchor = size_t(first / kStride);
    if (anchor >= m_anchors.size())
        return events; // the log is shorter than counted: a failed read
    const EventKey from = m_anchors[anchor];
    auto query = m_store->m_db->query(StoreDatabase::Sql::SelectEventRangeFrom)
                     .bind(1, m_id)
                     .bind(2, from.date)
                     .bind(3, from.id)
                     .bind(4, qint64(count))
                     .bind(5, first - qint64(anchor) * kStride);
    events.reserve(std::min<qint64>(count, m_eventCount - first));
    while (query.next())
        events.append(eventFromRow(query));
    return events;
}

void Account::noteEventAppended(const EventKey& key)
{
    if (m_eventCount < 0)
        return; // not counted yet: nothing cached to keep in step
    ++m_eventCount;
    // A new event has the highest id, so it is last in the log unless its date is older than
    // the newest date. Anchors before its key keep their positions; later ones shift.
    if (key.date >= m_maxEventDate) {
        m_maxEventDate = key.date;
        if (qint64(m_anchors.size()) * kStride == m_eventCount - 1)
            m_anchors.push_back(key);
        return;
    }
    const auto firstAfter = std::upper_bound(m_anchors.begin(), m_anchors.end(), key);
    m_anchors.erase(firstAfter, m_anchors.end());
}

void Account::removeEventLog(const QList<qint64>& eventIds)
{
    QList<qint64> removed;
    QSet<qint64> seen;
    StoreDatabase& db = *m_store->m_db;
    db.begin();
    for (qint64 id : eventIds) {
        if (seen.contains(id))
            continue;
        seen.insert(id);
        if (db.query(StoreDatabase::Sql::DeleteEvent).bind(1, id).bind(2, m_id).exec() && db.changes() > 0)
            removed.append(id);
    }
    db.commit();
    if (removed.isEmpty())
        return;
    // The deleted rows were overwritten (secure_delete); emptying the log removes the old
    // copies of their pages from the write-ahead log file too.
    db.checkpointAndTruncateLog();
    if (m_eventCount >= 0)
        m_eventCount -= removed.size();
    m_anchors.clear();
    Q_EMIT eventsRemoved(removed);
}

} // namespace gw
