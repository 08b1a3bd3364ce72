#pragma once

#include "store/EventLogIndex.h"

#include <QList>
#include <QObject>
#include <QTimer>
#include <chrono>
#include <deque>
#include <functional>
#include <vector>

namespace gw {

class EventDigestWriter;
class StoreDatabase;
class StoreQuery;

// Removals of many events, done a slice at a time. A removal is first written down (table
// event_removal: the account and the events' keys, one row, one transaction) and its events
// marked as removing, so no read of the log shows them from then on; the rows are then deleted
// a slice per pass of the event loop, each slice its own transaction with the search summaries
// of its blocks, the last one with the removal's row. Removals a run did not finish are done
// all at once by finishWritten(), at the next open or at the end of the run.
class RemovalQueue final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(RemovalQueue)
public:
    // How the queue changes the file: a statement (false when it failed) and the commit of the
    // open transaction (false when it failed and was rolled back).
    struct Writes
    {
        std::function<bool(StoreQuery&&)> write;
        std::function<bool()> commit;
    };
    RemovalQueue(StoreDatabase& db, Writes writes, EventDigestWriter& digests, int slice,
                 QObject* parent = nullptr);

    // How soon a slice that failed to save (a full disk) is tried again.
    void setRetryDelay(std::chrono::milliseconds delay) { m_retryDelay = delay; }
    // Writes down a removal of the account's events with these keys (ids ascending) and
    // starts its slices; false when it could not be saved, and nothing is marked then.
    bool start(qint64 accountId, const std::vector<EventPlace>& keys);
    // Does every removal written down in the file at once; true when there were any and they
    // are done (the write-ahead log then holds old copies of their pages).
    bool finishWritten();
    // No more slices from the event loop (the store is closing).
    void stop() { m_step.stop(); }
    bool isEmpty() const { return m_removals.empty(); }
    // Events of the account still to be deleted.
    qint64 pendingFor(qint64 accountId) const;

Q_SIGNALS:
    // Keys of a removal that were not the account's log (a date that is not the event's).
    void keysWereWrong(qint64 accountId, const QList<qint64>& ids);
    // The last slice of the last removal is done.
    void drained();

private:
    void removeSlice();
    // Deletes the account's events with these keys and the summaries of their blocks, inside
    // the open transaction; the ids of keys that were not the log's go to `missing`.
    bool deleteKeys(qint64 accountId, std::vector<EventPlace>::const_iterator first,
                    std::vector<EventPlace>::const_iterator last, QList<qint64>* missing);

    struct Removal
    {
        qint64 row;
        qint64 accountId;
        std::vector<EventPlace> keys; // ids ascending
        size_t next = 0;              // keys before it are gone
    };
    StoreDatabase& m_db;
    Writes m_writes;
    EventDigestWriter& m_digests;
    int m_slice;
    std::chrono::milliseconds m_retryDelay{1000};
    std::deque<Removal> m_removals;
    QTimer m_step;
};

} // namespace gw
