#pragma once

#include <QObject>
#include <QString>
#include <QTimer>
#include <chrono>

namespace gw {

class LogCheckpointer;
class StoreDatabase;

// Empties the write-ahead log after a removal, so that the old copies of erased rows' pages
// leave the disk. Another program reading the file makes SQLite refuse that; the erase is then
// owed, and tried again after every successful save and on a backing-off timer until it
// succeeds. An erase still owed when the store closes is written down beside the file (its
// path with "-erase" added) and done first thing at the next open.
class LogEraser final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(LogEraser)
public:
    // debtPath: where an owed erase is written down; empty for a store in memory.
    LogEraser(StoreDatabase& db, const QString& debtPath, QObject* parent = nullptr);

    // At open, before anything is written: an erase the last run owed is done now, or stays
    // owed (and written down) while a reader still holds the log.
    void settleDebt();
    // The store's log thread, which does the erase from now on (none: done on the program's
    // connection). Its answers come back to this object.
    void setCheckpointer(LogCheckpointer* checkpointer);
    // After `first`, then twice as long each time up to `longest`.
    void setRetryDelays(std::chrono::milliseconds first, std::chrono::milliseconds longest);
    std::chrono::milliseconds firstRetryDelay() const { return m_firstDelay; }

    // Empties the log now (or as soon as the thread is free), and from then on until it works.
    void erase();
    // Marks an erase as owed without trying it (the caller tries once it is ready).
    void owe() { m_owed = true; }
    // Tries the erase owed at once on the program's connection (at open and close, when the
    // log thread is not running); when refused it is written down for the next run.
    bool eraseNow();
    bool isOwed() const { return m_owed; }
    // Whether the log thread has been asked to empty the log and has not answered.
    bool isTruncating() const { return m_truncateAsked; }
    // At close, once the log thread has stopped: an erase still owed is tried a last time on
    // the program's connection, and written down for the next run when it is refused.
    void finishAtClose();

private:
    void finished(bool ok);
    void scheduleRetry();
    void writeDebt();
    void clearDebt();

    StoreDatabase& m_db;
    QString m_debtPath;
    LogCheckpointer* m_checkpointer = nullptr;
    bool m_owed = false;
    bool m_debtWritten = false;
    bool m_truncateAsked = false;
    bool m_truncateAgain = false; // a removal came while the log was being emptied
    QTimer m_retry;
    std::chrono::milliseconds m_firstDelay{1000};
    std::chrono::milliseconds m_longestDelay{64000};
    std::chrono::milliseconds m_delay{1000};
};

} // namespace gw
