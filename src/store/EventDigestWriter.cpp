/*
 * Writes the missing summaries of full event blocks in the background, in short steps on a timer.
 * A new block or a call to schedule() arms the timer; step() holds back while events keep coming,
 * then lets writeSome() work within a time budget and goes on at the next pass until it reports
 * that it is done. No position is kept between steps: the stored summaries themselves show which
 * blocks are left.
 */
#include "store/EventDigestWriter_p.h"

#include "store/EventDigest.h"
#include "store/StoreDatabase_p.h"

#include <QElapsedTimer>
#include <QSet>

namespace gw {

EventDigestWriter::EventDigestWriter(StoreDatabase& db, Write write, QObject* parent)
    : QObject(parent)
    , m_db(db)
    , m_write(std::move(write))
{
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, &EventDigestWriter::step);
}

void EventDigestWriter::setDelay(std::chrono::milliseconds delay)
{
    m_delay = delay;
    // A wait already under way starts over with the new delay; an idle timer stays idle.
    if (m_timer.isActive())
        m_timer.start(m_delay);
}

void EventDigestWriter::schedule()
{
    if (!m_timer.isActive())
        m_timer.start(m_delay);
}

void EventDigestWriter::noteEventAdded(qint64 id)
{
    m_eventsSinceLook = true;
    // The first event of a new block fills the one before it.
    const qint64 block = EventDigest::blockOf(id);
    if (block == m_lastEventBlock)
        return;
    m_lastEventBlock = block;
    schedule();
}

bool EventDigestWriter::dropBlocksOf(const std::vector<qint64>& ids)
{
    // Many ids often share a block, and the set leaves one delete for each block. Nothing is
    // scheduled here, so a dropped summary is written again only after something else arms the
    // timer.
    QSet<qint64> blocks;
    for (qint64 id : ids)
        blocks.insert(EventDigest::blockOf(id));
    bool ok = true;
    // After the first failed delete the others are not tried, and the caller gets false.
    for (qint64 block : std::as_const(blocks))
        ok = ok && m_write(m_db.query(StoreDatabase::Sql::DeleteEventDigest).bind(1, block));
    return ok;
}

void EventDigestWriter::step()
{
    // Events since the last look put the work off by another delay, but at most kMostWaits times
    // in a row, so a steady stream cannot hold it back for good.
    if (m_eventsSinceLook && m_waits < kMostWaits) {
        m_eventsSinceLook = false;
        ++m_waits;
        m_timer.start(m_delay);
        return;
    }
    m_eventsSinceLook = false;
    m_waits = 0;
    if (!writeSome(kStepBudget))
        m_timer.start(0); // the next pass of the event loop goes on
}

bool EventDigestWriter::writeSome(std::chrono::milliseconds budget)
{
    // Not inside a batch of roster changes: its failure would take the summaries with it.
    if (m_db.inTransaction())
        return false;
    QElapsedTimer spent;
    spent.start();
    qint64 firstId = 0;
    qint64 lastId = 0;
    {
        auto query = m_db.query(StoreDatabase::Sql::MinEventId);
        if (query.next())
            firstId = query.int64(0);
    }
    {
        auto query = m_db.query(StoreDatabase::Sql::MaxEventId);
        if (query.next())
            lastId = query.int64(0);
    }
    if (lastId <= 0)
        return true;
    // Full blocks are those below the newest event's; the newest is read by every search.
    const qint64 lowest = EventDigest::blockOf(firstId);
    // With a newest id of 5000, in block 4, the highest full block is 3, which holds ids 3072 to
    // 4095.
    const qint64 highest = EventDigest::blockOf(lastId) - 1;
    if (highest < lowest)
        return true;
    QSet<qint64> written;
    {
        auto query = m_db.query(StoreDatabase::Sql::SelectDigestBlocks);
        while (query.next())
            written.insert(query.int64(0));
    }
    for (qint64 block = highest; block >= lowest; --block) {
        if (written.contains(block))
            continue;
        // Checked between blocks only: a block once begun is read and written whole, so a step may
        // run over its budget by one block.
        if (spent.elapsed() >= budget.count())
            return false;
        EventDigest digest;
        {
            auto rows = m_db.query(StoreDatabase::Sql::SelectDigestRows)
                            .bind(1, EventDigest::firstIdOf(block))
                            .bind(2, EventDigest::lastIdOf(block));
            while (rows.next()) {
                const QByteArrayView name = rows.bytes(1);
                const QByteArrayView kind = rows.bytes(2);
                digest.addEvent(rows.int64(0), name.data(), int(name.size()), kind.data(), int(kind.size()));
            }
        }
        auto insert = m_db.query(StoreDatabase::Sql::InsertEventDigest).bind(1, block);
        insert.bindBlob(2, digest.finish());
        if (!m_write(std::move(insert)))
            return true; // the file refuses writes: the log is searched without summaries
    }
    return true;
}

} // namespace gw
