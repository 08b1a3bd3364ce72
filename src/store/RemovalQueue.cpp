/*
 * Deletes long lists of events in small transactions, so the event loop can run between them.
 * start() saves the keys, hides the events and arms a zero-delay timer, whose timeouts run
 * removeSlice() on the front of a first-in, first-out queue. Both removeSlice() and
 * finishWritten() delete through deleteKeys(), which leaves it to them to open the transaction and
 * to end it with commit(), also after a failure.
 */
#include "store/RemovalQueue_p.h"

#include "store/EventDigestWriter_p.h"
#include "store/StoreDatabase_p.h"

#include <QtEndian>
#include <algorithm>

namespace gw {

namespace {

// A removal's keys as the file keeps them: id then date, each 64-bit little-endian.
QByteArray packKeys(const std::vector<EventPlace>& keys)
{
    // Left unfilled because the loop writes every byte: three keys make 48 bytes.
    QByteArray packed(qsizetype(keys.size() * 2 * sizeof(qint64)), Qt::Uninitialized);
    char* out = packed.data();
    for (const EventPlace& key : keys) {
        qToLittleEndian<qint64>(key.id, out);
        qToLittleEndian<qint64>(key.date, out + sizeof(qint64));
        out += 2 * sizeof(qint64);
    }
    return packed;
}

std::vector<EventPlace> unpackKeys(const QByteArray& packed)
{
    std::vector<EventPlace> keys;
    const char* in = packed.constData();
    // EventPlace takes the date first, while the packed form has the id first, hence offset 8
    // before 0. A tail shorter than 16 bytes is ignored.
    for (qsizetype at = 0; at + 16 <= packed.size(); at += 16)
        keys.push_back({qFromLittleEndian<qint64>(in + at + 8), qFromLittleEndian<qint64>(in + at)});
    return keys;
}

std::vector<qint64> idsOf(std::vector<EventPlace>::const_iterator from,
                          std::vector<EventPlace>::const_iterator to)
{
    std::vector<qint64> ids;
    ids.reserve(size_t(to - from));
    for (auto it = from; it != to; ++it)
        ids.push_back(it->id);
    return ids;
}

} // namespace

RemovalQueue::RemovalQueue(StoreDatabase& db, Writes writes, EventDigestWriter& digests, int slice,
                           QObject* parent)
    : QObject(parent)
    , m_db(db)
    , m_writes(std::move(writes))
    , m_digests(digests)
    , m_slice(slice)
{
    connect(&m_step, &QTimer::timeout, this, &RemovalQueue::removeSlice);
}

qint64 RemovalQueue::pendingFor(qint64 accountId) const
{
    qint64 pending = 0;
    for (const Removal& removal : m_removals) {
        // With 1200 keys and next at 500, this adds 700.
        if (removal.accountId == accountId)
            pending += qint64(removal.keys.size() - removal.next);
    }
    return pending;
}

bool RemovalQueue::deleteKeys(qint64 accountId, std::vector<EventPlace>::const_iterator first,
                              std::vector<EventPlace>::const_iterator last, QList<qint64>* missing)
{
    for (auto key = first; key != last; ++key) {
        if (!m_writes.write(m_db.query(StoreDatabase::Sql::DeleteEventKey)
                                .bind(1, key->id)
                                .bind(2, accountId)
                                .bind(3, key->date)))
            return false;
        // The delete matches id, account and date together, so zero changed rows means no such
        // event; the count must be read before another statement changes it.
        if (missing && m_db.changes() == 0)
            missing->append(key->id);
    }
    return m_digests.dropBlocksOf(idsOf(first, last));
}

bool RemovalQueue::start(qint64 accountId, const std::vector<EventPlace>& keys)
{
    const bool written = m_writes.write(
        m_db.query(StoreDatabase::Sql::InsertRemoval).bind(1, accountId).bindBlob(2, packKeys(keys)));
    const qint64 row = m_db.lastInsertId();
    // commit() comes first in the test so that it runs even after a failed write.
    if (!m_writes.commit() || !written)
        return false;
    // Marked only once the removal is saved, or a failed save would hide events that nothing
    // deletes. The marks are merged as sorted lists, hence the ascending ids.
    m_db.markRemoving(idsOf(keys.begin(), keys.end()));
    m_removals.push_back({row, accountId, keys, 0});
    m_step.start(0);
    return true;
}

void RemovalQueue::removeSlice()
{
    // finishWritten() can empty the queue while the timer is still running.
    if (m_removals.empty()) {
        m_step.stop();
        return;
    }
    Removal& removal = m_removals.front();
    // With a slice of 500, 1200 keys go as 0-499, 500-999 and 1000-1199. A slice of zero would
    // never advance.
    const size_t end = std::min(removal.keys.size(), removal.next + size_t(m_slice));
    const auto first = removal.keys.cbegin() + qsizetype(removal.next);
    const auto last = removal.keys.cbegin() + qsizetype(end);
    m_db.begin();
    QList<qint64> missing; // keys that were not the log's
    bool ok = deleteKeys(removal.accountId, first, last, &missing);
    if (end == removal.keys.size())
        ok = ok && m_writes.write(m_db.query(StoreDatabase::Sql::DeleteRemoval).bind(1, removal.row));
    if (!m_writes.commit() || !ok) {
        m_step.start(m_retryDelay); // a full disk, say: the slice is tried again
        return;
    }
    // Unmarking waits for the commit: until then the rows still exist and would show again. After
    // a failure, next and the marks stay as they were.
    m_db.unmarkRemoving(idsOf(first, last));
    removal.next = end;
    // Copied because pop_front() destroys the entry that removal refers to.
    const qint64 accountId = removal.accountId;
    if (end == removal.keys.size())
        m_removals.pop_front();
    if (!missing.isEmpty())
        Q_EMIT keysWereWrong(accountId, missing);
    if (m_removals.empty()) {
        m_step.stop();
        Q_EMIT drained();
    } else {
        // Also puts the delay back to zero after a retry.
        m_step.start(0);
    }
}

bool RemovalQueue::finishWritten()
{
    struct Written
    {
        qint64 row;
        qint64 accountId;
        QByteArray keys;
    };
    // Read in full first; the inner scope then resets the SELECT before any row is deleted.
    std::vector<Written> written;
    {
        auto query = m_db.query(StoreDatabase::Sql::SelectRemovals);
        while (query.next())
            written.push_back({query.int64(0), query.int64(1), query.blob(2)});
    }
    if (written.empty())
        return false;
    m_db.begin();
    bool ok = true;
    for (const Written& removal : written) {
        const std::vector<EventPlace> keys = unpackKeys(removal.keys);
        ok = ok && deleteKeys(removal.accountId, keys.cbegin(), keys.cend(), nullptr);
        ok = ok && m_writes.write(m_db.query(StoreDatabase::Sql::DeleteRemoval).bind(1, removal.row));
    }
    if (!m_writes.commit() || !ok)
        return false; // still written down: the next open tries again
    m_removals.clear();
    return true;
}

} // namespace gw
