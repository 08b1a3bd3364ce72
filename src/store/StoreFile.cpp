/*
 * Gives code outside the store folder a way to recognise and fill a store file through a bare
 * SQLite connection. Nearly all of it forwards to StoreDatabase, so both use the same settings,
 * layout and statements; only the list of pending removals is read here directly.
 */
#include "store/StoreFile.h"

#include "store/StoreDatabase_p.h"

#include <QtEndian>
#include <algorithm>
#include <sqlite3.h>

namespace gw {

// The public header repeats the number instead of including the private header; a mismatch stops
// the build.
static_assert(StoreFile::kApplicationId == StoreDatabase::kApplicationId);

int StoreFile::version()
{
    return StoreDatabase::kSchemaVersion;
}

bool StoreFile::readInteger(sqlite3* db, const char* sql, qint64* value)
{
    return gw::readInteger(db, sql, value);
}

std::vector<qint64> StoreFile::idsBeingRemoved(sqlite3* db)
{
    std::vector<qint64> ids;
    qint64 tables = 0;
    // Files below store version 6 lack this table, and preparing the SELECT below would fail on
    // them.
    if (!readInteger(db, "SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND name = 'event_removal'",
                     &tables) ||
        tables == 0)
        return ids;
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT keys FROM event_removal", -1, &statement, nullptr) != SQLITE_OK)
        return ids;
    while (sqlite3_step(statement) == SQLITE_ROW) {
        // Keys: id then date, each 64-bit little-endian.
        const auto* bytes = static_cast<const char*>(sqlite3_column_blob(statement, 0));
        const int size = sqlite3_column_bytes(statement, 0);
        // A 40-byte blob yields the ids at offsets 0 and 16; the last 8 bytes are no whole key and
        // are skipped.
        for (int at = 0; bytes && at + 16 <= size; at += 16)
            ids.push_back(qFromLittleEndian<qint64>(bytes + at));
    }
    sqlite3_finalize(statement);
    // Rows arrive in no promised order, and the header promises ascending ids.
    std::sort(ids.begin(), ids.end());
    return ids;
}

bool StoreFile::applyConnectionSettings(sqlite3* db)
{
    return StoreDatabase::applyConnectionSettings(db);
}

bool StoreFile::createSchema(sqlite3* db)
{
    return StoreDatabase::createSchema(db);
}

const char* StoreFile::insertSql(Insert row)
{
    switch (row) {
    case Insert::Account:
        return StoreDatabase::sqlText(StoreDatabase::Sql::InsertAccount);
    case Insert::Buddy:
        return StoreDatabase::sqlText(StoreDatabase::Sql::InsertBuddy);
    case Insert::Event:
        return StoreDatabase::sqlText(StoreDatabase::Sql::InsertEvent);
    }
    return nullptr;
}

} // namespace gw
