#pragma once

#include <QtGlobal>
#include <vector>

struct sqlite3;

namespace gw {

// The store file as seen from outside this folder: what marks a file as Glimwatch's store and
// its version, and the store's own settings, layout and row inserts for writing one directly.
// The read-only export checks the marks; benchmarks and large tests fill fixture files with
// the very layout and statements the program uses.
class StoreFile
{
public:
    StoreFile() = delete;

    // PRAGMA application_id: "GlmW". A database of some other program is left alone.
    static constexpr int kApplicationId = 0x476c6d57;
    // The store version this program writes (PRAGMA user_version); a newer file is left alone.
    static int version();

    // Reads one integer (a pragma, a count); false when the file could not be read, for
    // instance when it is not a database.
    static bool readInteger(sqlite3* db, const char* sql, qint64* value);
    // The ids of events whose removal is written down in the file but not yet done (a running
    // copy is deleting them a slice at a time, or one that crashed left them for its next
    // start), ascending: a reader of the file must leave them out. Empty for older versions.
    static std::vector<qint64> idsBeingRemoved(sqlite3* db);
    // The program's connection settings (WAL, synchronous, foreign keys, secure delete).
    static bool applyConnectionSettings(sqlite3* db);
    // Builds the newest layout in an empty database.
    static bool createSchema(sqlite3* db);

    enum class Insert
    {
        Account, // ?1 username
        Buddy,   // ?1 account id, ?2 position, ?3 JID, ?4 nickname, ?5 notify, ?6 in roster
        Event,   // ?1 account id, ?2 buddy id, ?3 kind, ?4 date (ms), ?5 buddy's nickname
    };
    // The statement that inserts one row of that kind, as the program prepares it.
    static const char* insertSql(Insert row);
};

} // namespace gw
