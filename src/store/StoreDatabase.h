#pragma once

#include <QString>
#include <array>
#include <memory>
#include <utility>

struct sqlite3;
struct sqlite3_stmt;

namespace gw {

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
    // The same on a fresh query, so that `auto q = db.query(...).bind(...)` keeps it.
    StoreQuery&& bind(int index, qint64 value) && { return std::move(bind(index, value)); }
    StoreQuery&& bind(int index, const QString& text) && { return std::move(bind(index, text)); }
    StoreQuery&& bindNull(int index) && { return std::move(bindNull(index)); }

    bool next(); // true while there is a row
    bool exec(); // runs to the end; true on success

    bool isNull(int column) const;
    qint64 int64(int column) const;
    QString text(int column) const;

private:
    sqlite3_stmt* m_statement;
    bool m_ok = true;
};

// The connection to the store file (or an in-memory database when the file could not be
// opened) with its schema and its prepared statements.
class StoreDatabase
{
public:
    // Bumped whenever the schema changes; a file with a higher version is left alone.
    static constexpr int kSchemaVersion = 1;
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
        InsertEvent,
        SelectEventLog,
        SelectEventRangeFrom,
        SelectEventTail,
        SelectEventIdRangeFrom,
        SelectEventIdTail,
        CountEvents,
        MaxEventDate,
        EventKeyAfter,
        SelectEventDate,
        DeleteEvent,
        Count
    };

    // Opens the file at path, creating it only when nothing is there. Checks that it is a
    // store this program can read before anything is written; on failure returns null and
    // sets error, and the file is left as it was.
    static std::unique_ptr<StoreDatabase> openFile(const QString& path, QString* error);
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
    bool inTransaction() const;
    // Commits the open transaction, if any. A failed commit is rolled back.
    void commit();
    // Moves the write-ahead log into the file and empties the log, so that erased rows
    // are gone from both files on disk.
    void checkpointAndTruncateLog();

    // Shared with the benchmark, so that its bare loop runs over the same file layout.
    static bool applyConnectionSettings(sqlite3* db);
    static bool createSchema(sqlite3* db);
    static const char* sqlText(Sql sql);

private:
    StoreDatabase(sqlite3* db, bool persistent);
    bool exec(const char* sql);
    sqlite3* m_db;
    bool m_persistent;
    std::array<sqlite3_stmt*, static_cast<size_t>(Sql::Count)> m_statements{};
};

} // namespace gw
