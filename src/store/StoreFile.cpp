#include "store/StoreFile.h"

#include "store/StoreDatabase_p.h"

namespace gw {

static_assert(StoreFile::kApplicationId == StoreDatabase::kApplicationId);

int StoreFile::version()
{
    return StoreDatabase::kSchemaVersion;
}

bool StoreFile::readInteger(sqlite3* db, const char* sql, qint64* value)
{
    return gw::readInteger(db, sql, value);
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
