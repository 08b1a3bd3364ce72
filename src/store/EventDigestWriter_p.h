#pragma once

#include <QObject>
#include <QTimer>
#include <chrono>
#include <functional>
#include <vector>

namespace gw {

class StoreDatabase;
class StoreQuery;

// Writes the search summaries (EventDigest) that full blocks of the log lack, newest block
// first, as idle work: a while after the store opens, a block fills or a removal, in steps of a
// few milliseconds, one per pass of the event loop. While events keep coming it waits until a
// whole delay passes without one, so a burst is never slowed by it; a log that is never quiet
// still gets a step every kMostWaits delays.
class EventDigestWriter final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(EventDigestWriter)
public:
    // Runs a statement that changes the file; false when it failed (the store reports it).
    using Write = std::function<bool(StoreQuery&&)>;
    static constexpr std::chrono::milliseconds kStepBudget{4}; // shares a frame with drawing
    static constexpr int kMostWaits = 15;

    EventDigestWriter(StoreDatabase& db, Write write, QObject* parent = nullptr);

    // How long after a change to the log the summaries are written: 2 s unless set.
    void setDelay(std::chrono::milliseconds delay);
    // Summaries are wanted: written a delay from now unless already on their way.
    void schedule();
    // An event was added: its block is the newest, so the block before it may just have filled.
    void noteEventAdded(qint64 id);
    // Writes missing summaries until `budget` has passed; true when none is left.
    bool writeSome(std::chrono::milliseconds budget);
    // Drops the summaries of the blocks these events are in, inside the open transaction that
    // removes them, so no summary keeps a trace of them.
    bool dropBlocksOf(const std::vector<qint64>& ids);

private:
    void step();

    StoreDatabase& m_db;
    Write m_write;
    QTimer m_timer;
    std::chrono::milliseconds m_delay{2000};
    qint64 m_lastEventBlock = -1;   // of the newest event added in this run
    bool m_eventsSinceLook = false; // events added since the summaries' last look
    int m_waits = 0;                // delays waited in a row for a quiet log
};

} // namespace gw
