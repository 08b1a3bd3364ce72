#pragma once

#include "store/StoreSteps_p.h"

#include <QByteArrayView>
#include <QString>
#include <array>
#include <memory>
#include <span>
#include <utility>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace gw {

class EventSearch;

// One run of a prepared statement: bind, step, read. Resets the statement and clears its
// bindings when it goes out of scope, so the cached statement is ready for the next use.
class StoreQuery
{
public:
    explicit StoreQuery(sqlite3_stmt* statement);
    ~StoreQuery();
    StoreQuery(StoreQuery&& other) noexcept;
    StoreQuery(const StoreQuery&) = delete;
    StoreQuery& operator=(const StoreQuery&) = delete;
    StoreQuery& operator=(StoreQuery&&) = delete;

    StoreQuery& bind(int index, qint64 value) &;
    StoreQuery& bind(int index, const QString& text) &; // a null QString binds NULL
    StoreQuery& bindNull(int index) &;
    StoreQuery& bindBlob(int index, QByteArrayView bytes) &;
    // The search a statement's gw_search() applies; it must outlive the query's steps. Null:
    // every row passes.
    StoreQuery& bindSearch(int index, const EventSearch* search) &;
    // The same on a fresh query, so that `auto q = db.query(...).bind(...)` keeps it.
    StoreQuery&& bind(int index, qint64 value) && { return std::move(bind(index, value)); }
    StoreQuery&& bind(int index, const QString& text) && { return std::move(bind(index, text)); }
    StoreQuery&& bindNull(int index) && { return std::move(bindNull(index)); }
    StoreQuery&& bindBlob(int index, QByteArrayView bytes) && { return std::move(bindBlob(index, bytes)); }

    bool next(); // true while there is a row
    bool exec(); // runs to the end; true on success

    bool isNull(int column) const;
    qint64 int64(int column) const;
    QString text(int column) const;
    // The column's bytes as stored (a text's UTF-8), valid until the next step.
    QByteArrayView bytes(int column) const;
    QByteArray blob(int column) const;

private:
    sqlite3_stmt* m_statement;
    bool m_ok = true;
};

// The connection to the store file (or an in-memory database when the file could not be
// opened) with its schema and its prepared statements.
// Reads one integer (a pragma, a count); false when the file could not be read, for instance
// when it is not a database.
bool readInteger(sqlite3* db, const char* sql, qint64* value);

class StoreDatabase
{
public:
    // The store version this program writes (the number of layout steps, StoreSteps_p.h); a
    // file with a higher version is left alone.
    static constexpr int kSchemaVersion = kStoreVersion;
    // Layout steps: step i takes a file from store version i to i + 1.
    using Steps = std::span<const char* const>;
    // PRAGMA application_id: "GlmW". A database of some other program is left alone.
    static constexpr int kApplicationId = 0x476c6d57;

    enum class Sql
    {
        SelectAccounts,
        SelectAttachedBuddies,
        MaxBuddyPosition,
        InsertAccount,
        InsertBuddy,
        UpdateBuddyAttachment,
        UpdateBuddyJabberID,
        UpdateBuddyNickname,
        UpdateBuddyNotify,
        UpdateBuddyInRoster,
        InsertEvent,
        SelectEventLog,
        SelectEventRangeFrom,
        SelectEventTail,
        SelectEventIdRangeFrom,
        SelectEventIdTail,
        MaxEventDate,
        EventKeyAfter,
        SelectEventDate,
        DeleteEvent,
        DeleteEventKey,
        InsertSessionMark,
        SelectSessionMarks,
        LastPresenceBefore,
        SelectPresenceRange,
        MinEventDate,
        LastSessionMarkBefore,
        EventTally,
        SelectEventById,
        MaxEventId,
        SearchEvents,
        SelectBuddyNames,
        SelectEventDigests,
        SelectDigestBlocks,
        MinEventId,
        SelectDigestRows,
        InsertEventDigest,
        DeleteEventDigest,
        SelectEventKeysBetween,
        InsertRemoval,
        SelectRemovals,
        DeleteRemoval,
        SelectMessageKey,
        InsertMessageKey,
        Count
    };

    // Opens the file at path, creating it only when nothing is there. Checks that it is a
    // store this program can read before anything is written; on failure returns null and
    // sets error, and the file is left as it was.
    // An older store is upgraded to the newest version in one transaction; when a step fails,
    // the file is left as it was.
    static std::unique_ptr<StoreDatabase> openFile(const QString& path, QString* error);
    // The same with other layout steps (tests of upgrades).
    static std::unique_ptr<StoreDatabase> openFile(const QString& path, QString* error, Steps steps);
    // A private in-memory database with the same schema; never fails in practice.
    static std::unique_ptr<StoreDatabase> openInMemory();

    ~StoreDatabase();
    StoreDatabase(const StoreDatabase&) = delete;
    StoreDatabase& operator=(const StoreDatabase&) = delete;

    bool isPersistent() const { return m_persistent; }

    StoreQuery query(Sql sql);
    qint64 lastInsertId() const;
    int changes() const;

    // Opens a transaction unless one is open; it lasts until commit().
    void begin();
    bool inTransaction() const { return m_transaction; }
    // Runs a statement that changes the file: inside the open transaction, or on its own,
    // when SQLite commits it before returning. Once a write inside the transaction has failed,
    // the transaction can only be rolled back: later writes are not run and return false.
    bool write(StoreQuery& query);
    // Ends the open transaction, if any: true when it was committed (or none was open), false
    // when it failed and was rolled back.
    bool commit();
    // Why the last write or commit failed: the file and SQLite's message.
    QString failure() const { return m_failure; }
    // Moves the write-ahead log into the file and empties the log, so that erased rows are
    // gone from both files on disk. False when a reader of the log or an open transaction
    // stands in the way; then the old pages stay in the log until a later call succeeds.
    bool checkpointAndTruncateLog();
    // Frames in the write-ahead log after the last commit.
    int logFrames() const { return m_logFrames; }

    // Events whose removal is written down but not yet done: every read of a log range, and
    // the statements that bind ?9 to 1, leave them out (gw_removed). Ids are unique in the
    // store, so one set serves every account.
    void markRemoving(const std::vector<qint64>& sortedIds);
    void unmarkRemoving(const std::vector<qint64>& sortedIds);
    bool isRemoving(qint64 id) const;
    bool hasRemovals() const { return !m_removing.empty(); }

    // Shared with the benchmark, so that its bare loop runs over the same file layout.
    static bool applyConnectionSettings(sqlite3* db);
    // Builds the newest layout in an empty database (every step).
    static bool createSchema(sqlite3* db);
    static const char* sqlText(Sql sql);

private:
    StoreDatabase(sqlite3* db, bool persistent);
    bool exec(const char* sql);
    void noteFailure();
    // Runs steps[from..] and stamps the file; empty on success, else why it failed.
    static QString upgrade(sqlite3* db, int from, Steps steps);
    sqlite3* m_db;
    bool m_persistent;
    bool m_transaction = false; // a transaction of ours is open
    bool m_doomed = false;      // a write inside it failed
    QString m_failure;
    std::array<sqlite3_stmt*, static_cast<size_t>(Sql::Count)> m_statements{};
    std::vector<qint64> m_removing; // sorted
    int m_logFrames = 0;
};

} // namespace gw
