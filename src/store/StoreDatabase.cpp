#include "store/StoreDatabase.h"

#include <QFileInfo>
#include <sqlite3.h>

namespace gw {

namespace {

// Every statement the store runs; parameters are always bound, never spliced into the text.
constexpr std::array<const char*, static_cast<size_t>(StoreDatabase::Sql::Count)> kSql = {
    "SELECT id, username FROM account ORDER BY id",
    "SELECT id, account_id, jabber_id, nickname, notify FROM buddy WHERE account_id IS NOT NULL "
    "ORDER BY position, id",
    "SELECT coalesce(max(position), 0) FROM buddy",
    "INSERT INTO account (username) VALUES (?1)",
    "INSERT INTO buddy (account_id, position, jabber_id, nickname, notify) VALUES (?1, ?2, ?3, ?4, ?5)",
    "UPDATE buddy SET account_id = ?2, position = ?3 WHERE id = ?1",
    "UPDATE buddy SET jabber_id = ?2 WHERE id = ?1",
    "UPDATE buddy SET nickname = ?2 WHERE id = ?1",
    "UPDATE buddy SET notify = ?2 WHERE id = ?1",
    "INSERT INTO event (account_id, buddy_id, kind, date, buddy_name) VALUES (?1, ?2, ?3, ?4, ?5)",
    "SELECT id, buddy_id, kind, date, buddy_name FROM event WHERE account_id = ?1 ORDER BY date, id",
    "SELECT id, buddy_id, kind, date, buddy_name FROM event WHERE account_id = ?1 AND (date, id) >= (?2, ?3) "
    "ORDER BY date, id LIMIT ?4 OFFSET ?5",
    "SELECT id, buddy_id, kind, date, buddy_name FROM event WHERE account_id = ?1 "
    "ORDER BY date DESC, id DESC LIMIT ?2 OFFSET ?3",
    "SELECT id FROM event WHERE account_id = ?1 AND (date, id) >= (?2, ?3) ORDER BY date, id LIMIT ?4 OFFSET "
    "?5",
    "SELECT id FROM event WHERE account_id = ?1 ORDER BY date DESC, id DESC LIMIT ?2 OFFSET ?3",
    "SELECT count(*) FROM event WHERE account_id = ?1",
    "SELECT max(date) FROM event WHERE account_id = ?1",
    "SELECT date, id FROM event WHERE account_id = ?1 AND (date, id) >= (?2, ?3) ORDER BY date, id "
    "LIMIT 1 OFFSET ?4",
    "SELECT date FROM event WHERE id = ?1 AND account_id = ?2",
    "DELETE FROM event WHERE id = ?1 AND account_id = ?2",
};

// A buddy or event whose account link is NULL has left its account and stays in the file.
// The event index gives the log in date order (ties by id) and range reads by key.
constexpr const char* kSchema[] = {
    "CREATE TABLE account (id INTEGER PRIMARY KEY, username TEXT NOT NULL UNIQUE)",
    "CREATE TABLE buddy (id INTEGER PRIMARY KEY, account_id INTEGER REFERENCES account (id), "
    "position INTEGER, jabber_id TEXT, nickname TEXT, notify INTEGER NOT NULL DEFAULT 0)",
    "CREATE TABLE event (id INTEGER PRIMARY KEY, account_id INTEGER REFERENCES account (id), "
    "buddy_id INTEGER REFERENCES buddy (id), kind TEXT, date INTEGER NOT NULL, buddy_name TEXT)",
    "CREATE INDEX event_log ON event (account_id, date, id)",
};

QString lastError(sqlite3* db)
{
    return QString::fromUtf8(sqlite3_errmsg(db));
}

// Reads one integer; false when the file could not be read (for instance not a database).
bool readInteger(sqlite3* db, const char* sql, qint64* value)
{
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK)
        return false;
    const bool ok = sqlite3_step(statement) == SQLITE_ROW;
    if (ok)
        *value = sqlite3_column_int64(statement, 0);
    sqlite3_finalize(statement);
    return ok;
}

} // namespace

// ---- StoreQuery

StoreQuery::StoreQuery(sqlite3_stmt* statement)
    : m_statement(statement)
{
    m_ok = statement != nullptr;
}

StoreQuery::StoreQuery(StoreQuery&& other) noexcept
    : m_statement(other.m_statement)
    , m_ok(other.m_ok)
{
    other.m_statement = nullptr;
}

StoreQuery::~StoreQuery()
{
    if (m_statement) {
        sqlite3_reset(m_statement);
        sqlite3_clear_bindings(m_statement);
    }
}

StoreQuery& StoreQuery::bind(int index, qint64 value) &
{
    if (m_statement)
        m_ok = sqlite3_bind_int64(m_statement, index, value) == SQLITE_OK && m_ok;
    return *this;
}

StoreQuery& StoreQuery::bind(int index, const QString& text) &
{
    if (text.isNull())
        return bindNull(index);
    if (m_statement) {
        m_ok = sqlite3_bind_text16(m_statement, index, text.utf16(), int(text.size() * sizeof(char16_t)),
                                   SQLITE_TRANSIENT) == SQLITE_OK &&
               m_ok;
    }
    return *this;
}

StoreQuery& StoreQuery::bindNull(int index) &
{
    if (m_statement)
        m_ok = sqlite3_bind_null(m_statement, index) == SQLITE_OK && m_ok;
    return *this;
}

bool StoreQuery::next()
{
    if (!m_statement || !m_ok)
        return false;
    const int rc = sqlite3_step(m_statement);
    if (rc == SQLITE_ROW)
        return true;
    m_ok = rc == SQLITE_DONE;
    return false;
}

bool StoreQuery::exec()
{
    while (next()) {
    }
    return m_ok;
}

bool StoreQuery::isNull(int column) const
{
    return sqlite3_column_type(m_statement, column) == SQLITE_NULL;
}

qint64 StoreQuery::int64(int column) const
{
    return sqlite3_column_int64(m_statement, column);
}

QString StoreQuery::text(int column) const
{
    if (isNull(column))
        return {};
    const auto* utf8 = reinterpret_cast<const char*>(sqlite3_column_text(m_statement, column));
    const int bytes = sqlite3_column_bytes(m_statement, column);
    return utf8 ? QString::fromUtf8(utf8, bytes) : QString(QLatin1String(""));
}

// ---- StoreDatabase

StoreDatabase::StoreDatabase(sqlite3* db, bool persistent)
    : m_db(db)
    , m_persistent(persistent)
{}

StoreDatabase::~StoreDatabase()
{
    commit();
    for (sqlite3_stmt* statement : m_statements)
        sqlite3_finalize(statement);
    sqlite3_close(m_db);
}

const char* StoreDatabase::sqlText(Sql sql)
{
    return kSql[static_cast<size_t>(sql)];
}

bool StoreDatabase::applyConnectionSettings(sqlite3* db)
{
    // WAL with synchronous=NORMAL: a commit survives a crash of the program (it is in the
    // log before the call returns); only a power cut can lose the last commits, never
    // corrupt the file. secure_delete: erased events are overwritten, not left in free pages.
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA journal_mode = WAL", -1, &statement, nullptr) == SQLITE_OK)
        sqlite3_step(statement); // an in-memory database answers "memory"; that is fine
    sqlite3_finalize(statement);
    return sqlite3_exec(db, "PRAGMA synchronous = NORMAL", nullptr, nullptr, nullptr) == SQLITE_OK &&
           sqlite3_exec(db, "PRAGMA foreign_keys = ON", nullptr, nullptr, nullptr) == SQLITE_OK &&
           sqlite3_exec(db, "PRAGMA secure_delete = ON", nullptr, nullptr, nullptr) == SQLITE_OK;
}

bool StoreDatabase::createSchema(sqlite3* db)
{
    if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK)
        return false;
    bool ok = true;
    for (const char* sql : kSchema)
        ok = ok && sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
    // Pragmas take no parameters; these are constants of the program.
    const QByteArray stamp =
        QByteArrayLiteral("PRAGMA application_id = ") + QByteArray::number(kApplicationId) +
        QByteArrayLiteral("; PRAGMA user_version = ") + QByteArray::number(kSchemaVersion);
    ok = ok && sqlite3_exec(db, stamp.constData(), nullptr, nullptr, nullptr) == SQLITE_OK;
    ok = ok && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
    if (!ok)
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    return ok;
}

std::unique_ptr<StoreDatabase> StoreDatabase::openFile(const QString& path, QString* error)
{
    const QByteArray nativePath = QFileInfo(path).absoluteFilePath().toUtf8();
    auto fail = [&](sqlite3* db, const QString& reason) -> std::unique_ptr<StoreDatabase> {
        if (error)
            *error = path + QStringLiteral(": ") + reason;
        sqlite3_close(db);
        return nullptr;
    };

    // Create only when nothing is there: an existing file that cannot be opened must never be
    // replaced. sqlite3_open_v2 reads lazily, so the checks below do the first read.
    const bool existed = QFileInfo::exists(path) || QFileInfo(path).isSymLink();
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;
    if (!existed)
        flags |= SQLITE_OPEN_CREATE;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(nativePath.constData(), &db, flags, nullptr) != SQLITE_OK)
        return fail(db, db ? lastError(db) : QStringLiteral("out of memory"));
    sqlite3_extended_result_codes(db, 1);
    if (sqlite3_db_readonly(db, "main") == 1)
        return fail(db, QStringLiteral("the store file is read-only"));

    qint64 version = 0;
    qint64 applicationId = 0;
    qint64 objects = 0;
    if (!readInteger(db, "PRAGMA user_version", &version) ||
        !readInteger(db, "PRAGMA application_id", &applicationId) ||
        !readInteger(db, "SELECT count(*) FROM sqlite_schema", &objects)) {
        return fail(db, lastError(db));
    }
    if (applicationId != 0 && applicationId != kApplicationId)
        return fail(db, QStringLiteral("the file belongs to another program"));
    if (version > kSchemaVersion) {
        return fail(db, QStringLiteral("the store was written by a newer version of Glimwatch "
                                       "(store version %1; this version reads up to %2)")
                            .arg(version)
                            .arg(kSchemaVersion));
    }
    if (version == 0 && objects != 0)
        return fail(db, QStringLiteral("the file is a database of another program"));
    if (version != 0) {
        qint64 tables = 0;
        if (!readInteger(db,
                         "SELECT count(*) FROM sqlite_schema WHERE type = 'table' "
                         "AND name IN ('account', 'buddy', 'event')",
                         &tables) ||
            tables != 3) {
            return fail(db, QStringLiteral("the store is missing some of its tables"));
        }
    }

    // From here on the file is known to be ours (or new and empty): only now is it written.
    if (!applyConnectionSettings(db))
        return fail(db, lastError(db));
    if (version == 0 && !createSchema(db))
        return fail(db, lastError(db));
    return std::unique_ptr<StoreDatabase>(new StoreDatabase(db, true));
}

std::unique_ptr<StoreDatabase> StoreDatabase::openInMemory()
{
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
        // Out of memory at start: keep a handle anyway; every statement then simply fails.
        return std::unique_ptr<StoreDatabase>(new StoreDatabase(db, false));
    }
    applyConnectionSettings(db);
    createSchema(db);
    return std::unique_ptr<StoreDatabase>(new StoreDatabase(db, false));
}

StoreQuery StoreDatabase::query(Sql sql)
{
    sqlite3_stmt*& statement = m_statements[static_cast<size_t>(sql)];
    if (!statement && m_db)
        sqlite3_prepare_v3(m_db, sqlText(sql), -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr);
    return StoreQuery(statement);
}

qint64 StoreDatabase::lastInsertId() const
{
    return sqlite3_last_insert_rowid(m_db);
}

int StoreDatabase::changes() const
{
    return sqlite3_changes(m_db);
}

bool StoreDatabase::exec(const char* sql)
{
    return m_db && sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

void StoreDatabase::begin()
{
    if (!inTransaction())
        exec("BEGIN");
}

bool StoreDatabase::inTransaction() const
{
    return m_db && sqlite3_get_autocommit(m_db) == 0;
}

void StoreDatabase::commit()
{
    if (!inTransaction())
        return;
    if (!exec("COMMIT") && inTransaction())
        exec("ROLLBACK");
}

void StoreDatabase::checkpointAndTruncateLog()
{
    if (m_persistent && !inTransaction())
        sqlite3_wal_checkpoint_v2(m_db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
}

} // namespace gw
