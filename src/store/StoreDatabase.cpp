#include "store/StoreDatabase_p.h"

#include "store/EventKind.h"
#include "store/EventSearch.h"

#include <QFileInfo>
#include <algorithm>
#include <iterator>
#include <sqlite3.h>

namespace gw {

namespace {

constexpr char kSearchPointerType[] = "gw_search";

// The kind filter (?5): a KindClass.
#define KIND_TEST GW_SQL_KIND_IN_CLASS("e.kind", "?5")

QString lastError(sqlite3* db)
{
    return QString::fromUtf8(sqlite3_errmsg(db));
}

bool execAll(sqlite3* db, const char* sql)
{
    return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// Leaves out events whose removal is under way; ?9 is 1 while there are any (else the test
// costs one comparison a row).
#define KEPT_TEST "AND (?9 = 0 OR NOT gw_removed(id)) "

} // namespace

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

StoreQuery& StoreQuery::bindSearch(int index, const EventSearch* search) &
{
    if (m_statement)
        m_ok = sqlite3_bind_pointer(m_statement, index, const_cast<EventSearch*>(search), kSearchPointerType,
                                    nullptr) == SQLITE_OK &&
               m_ok;
    return *this;
}

StoreQuery& StoreQuery::bindBlob(int index, QByteArrayView bytes) &
{
    if (m_statement)
        m_ok = sqlite3_bind_blob64(m_statement, index, bytes.data(), sqlite3_uint64(bytes.size()),
                                   SQLITE_TRANSIENT) == SQLITE_OK &&
               m_ok;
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

QByteArrayView StoreQuery::bytes(int column) const
{
    // Asked for as a blob, so SQLite hands over the bytes as they are stored.
    const void* data = sqlite3_column_blob(m_statement, column);
    const int size = sqlite3_column_bytes(m_statement, column);
    return data ? QByteArrayView(static_cast<const char*>(data), size) : QByteArrayView();
}

QByteArray StoreQuery::blob(int column) const
{
    const void* bytes = sqlite3_column_blob(m_statement, column);
    return bytes ? QByteArray(static_cast<const char*>(bytes), sqlite3_column_bytes(m_statement, column))
                 : QByteArray();
}

// ---- StoreDatabase

namespace {

// gw_search(search, buddy_id, buddy_name, kind): whether the event's row passes the search's
// words. The search is bound as a pointer of type "gw_search"; NULL (no words) passes every row.
void searchFunction(sqlite3_context* context, int /*argc*/, sqlite3_value** argv)
{
    const auto* search = static_cast<const EventSearch*>(sqlite3_value_pointer(argv[0], kSearchPointerType));
    if (!search) {
        sqlite3_result_int(context, 1);
        return;
    }
    const auto* name = reinterpret_cast<const char*>(sqlite3_value_text(argv[2]));
    const int nameBytes = sqlite3_value_bytes(argv[2]);
    const auto* kind = reinterpret_cast<const char*>(sqlite3_value_text(argv[3]));
    const int kindBytes = sqlite3_value_bytes(argv[3]);
    sqlite3_result_int(context,
                       search->matchesRow(sqlite3_value_int64(argv[1]), name, nameBytes, kind, kindBytes));
}

// gw_removed(id): whether the event's removal is under way (StoreDatabase::markRemoving).
void removedFunction(sqlite3_context* context, int /*argc*/, sqlite3_value** argv)
{
    const auto* db = static_cast<const StoreDatabase*>(sqlite3_user_data(context));
    sqlite3_result_int(context, db->isRemoving(sqlite3_value_int64(argv[0])));
}

} // namespace

StoreDatabase::StoreDatabase(sqlite3* db, bool persistent)
    : m_db(db)
    , m_persistent(persistent)
{
    if (m_db) {
        sqlite3_create_function_v2(m_db, "gw_search", 4, SQLITE_UTF8, nullptr, searchFunction, nullptr,
                                   nullptr, nullptr);
        sqlite3_create_function_v2(m_db, "gw_removed", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, this,
                                   removedFunction, nullptr, nullptr, nullptr);
        if (m_persistent) {
            // The log is copied into the file by the store's checkpointer, outside any commit
            // the user waits for; each commit only says how long the log has grown.
            sqlite3_wal_autocheckpoint(m_db, 0);
            sqlite3_wal_hook(
                m_db,
                [](void* self, sqlite3*, const char*, int frames) {
                    static_cast<StoreDatabase*>(self)->m_logFrames = frames;
                    return SQLITE_OK;
                },
                this);
            // A write waits, briefly, while the checkpointer empties the log.
            sqlite3_busy_timeout(m_db, 5000);
        }
    }
}

StoreDatabase::~StoreDatabase()
{
    commit();
    for (sqlite3_stmt* statement : m_statements)
        sqlite3_finalize(statement);
    sqlite3_close(m_db);
}

const char* StoreDatabase::sqlText(Sql sql)
{
    // Every statement the store runs; parameters are always bound, never spliced into the text.
    // No default: a statement without its text here is a compiler warning.
    switch (sql) {
    case Sql::SelectAccounts:
        return "SELECT id, username FROM account ORDER BY id";
    case Sql::SelectAttachedBuddies:
        return "SELECT id, account_id, jabber_id, nickname, notify, in_roster FROM buddy WHERE account_id IS "
               "NOT NULL "
               "ORDER BY position, id";
    case Sql::MaxBuddyPosition:
        return "SELECT coalesce(max(position), 0) FROM buddy";
    case Sql::InsertAccount:
        return "INSERT INTO account (username) VALUES (?1)";
    case Sql::InsertBuddy:
        return "INSERT INTO buddy (account_id, position, jabber_id, nickname, notify, in_roster) "
               "VALUES (?1, ?2, ?3, ?4, ?5, ?6)";
    case Sql::UpdateBuddyAttachment:
        return "UPDATE buddy SET account_id = ?2, position = ?3 WHERE id = ?1";
    case Sql::UpdateBuddyJabberID:
        return "UPDATE buddy SET jabber_id = ?2 WHERE id = ?1";
    case Sql::UpdateBuddyNickname:
        return "UPDATE buddy SET nickname = ?2 WHERE id = ?1";
    case Sql::UpdateBuddyNotify:
        return "UPDATE buddy SET notify = ?2 WHERE id = ?1";
    case Sql::UpdateBuddyInRoster:
        return "UPDATE buddy SET in_roster = ?2 WHERE id = ?1";
    case Sql::InsertEvent:
        return "INSERT INTO event (account_id, buddy_id, kind, date, buddy_name) VALUES (?1, ?2, ?3, ?4, ?5)";
    case Sql::SelectEventLog:
        return "SELECT id, buddy_id, kind, date, buddy_name FROM event WHERE account_id = ?1 ORDER BY date, "
               "id";
    case Sql::SelectEventRangeFrom:
        return "SELECT id, buddy_id, kind, date, buddy_name FROM event WHERE account_id = ?1 AND (date, id) "
               ">= (?2, ?3) " KEPT_TEST "ORDER BY date, id LIMIT ?4 OFFSET ?5";
    case Sql::SelectEventTail:
        return "SELECT id, buddy_id, kind, date, buddy_name FROM event WHERE account_id = ?1 " KEPT_TEST
               "ORDER BY date DESC, id DESC LIMIT ?2 OFFSET ?3";
    case Sql::SelectEventIdRangeFrom:
        return "SELECT id, date FROM event WHERE account_id = ?1 AND (date, id) >= (?2, ?3) " KEPT_TEST
               "ORDER BY date, id LIMIT ?4 OFFSET ?5";
    case Sql::SelectEventIdTail:
        return "SELECT id, date FROM event WHERE account_id = ?1 " KEPT_TEST
               "ORDER BY date DESC, id DESC LIMIT ?2 OFFSET ?3";
    case Sql::MaxEventDate:
        return "SELECT max(date) FROM event WHERE account_id = ?1";
    case Sql::EventKeyAfter:
        return "SELECT date, id FROM event WHERE account_id = ?1 AND (date, id) >= (?2, ?3) " KEPT_TEST
               "ORDER BY date, id LIMIT 1 OFFSET ?4";
    case Sql::SelectEventDate:
        return "SELECT date FROM event WHERE id = ?1 AND account_id = ?2";
    case Sql::DeleteEvent:
        return "DELETE FROM event WHERE id = ?1 AND account_id = ?2";
    case Sql::DeleteEventKey:
        return "DELETE FROM event WHERE id = ?1 AND account_id = ?2 AND date = ?3";
    case Sql::InsertSessionMark:
        return "INSERT INTO session_mark (account_id, date, signed_on) VALUES (?1, ?2, ?3)";
    case Sql::SelectSessionMarks:
        return "SELECT date, signed_on FROM session_mark WHERE account_id = ?1 AND date > ?2 AND date <= ?3 "
               "ORDER BY date, id";
    // The presence queries name the partial index's condition word for word, so SQLite uses it.
    case Sql::LastPresenceBefore:
        return "SELECT kind, date, id FROM event WHERE buddy_id = ?1 AND " GW_SQL_KIND_IS_PRESENCE(
            "kind") " AND "
                    "date < ?2 AND account_id = ?3 ORDER BY date DESC, id DESC";
    case Sql::SelectPresenceRange:
        return "SELECT kind, date, id FROM event WHERE buddy_id = ?1 AND " GW_SQL_KIND_IS_PRESENCE(
            "kind") " AND "
                    "date >= ?2 AND date <= ?3 AND account_id = ?4 ORDER BY date, id";
    case Sql::MinEventDate:
        return "SELECT min(date) FROM event WHERE account_id = ?1";
    case Sql::LastSessionMarkBefore:
        return "SELECT date, signed_on FROM session_mark WHERE account_id = ?1 AND date > ?2 AND date < ?3 "
               "ORDER BY date DESC, id DESC LIMIT 1";
    case Sql::EventTally:
        return "SELECT events FROM event_tally WHERE account_id = ?1";
    case Sql::SelectEventById:
        return "SELECT id, buddy_id, kind, date, buddy_name FROM event WHERE id = ?1 AND account_id = ?2";
    case Sql::MaxEventId:
        return "SELECT max(id) FROM event";
    // A search runs over a stretch of ids at a time, newest first, so each step does bounded
    // work: NOT INDEXED keeps SQLite on the stretch of rows (the account's index would have it
    // walk the whole log). ?6 is the search's words (gw_search, bound as a pointer); NULL
    // matches every event.
    case Sql::SearchEvents:
        return "SELECT e.id, e.date FROM event e NOT INDEXED WHERE e.id BETWEEN ?2 AND ?3 AND e.account_id = "
               "?4 "
               "AND " KIND_TEST " AND gw_search(?6, e.buddy_id, e.buddy_name, e.kind) ORDER BY e.id DESC";
    case Sql::SelectBuddyNames:
        return "SELECT id, jabber_id, nickname FROM buddy";
    // The search summaries (EventDigest) of the blocks [?1, ?2], newest first.
    case Sql::SelectEventDigests:
        return "SELECT block, bits FROM event_digest WHERE block BETWEEN ?1 AND ?2 ORDER BY block DESC";
    case Sql::SelectDigestBlocks:
        return "SELECT block FROM event_digest";
    case Sql::MinEventId:
        return "SELECT min(id) FROM event";
    case Sql::SelectDigestRows:
        return "SELECT buddy_id, buddy_name, kind FROM event WHERE id BETWEEN ?1 AND ?2";
    case Sql::InsertEventDigest:
        return "INSERT OR REPLACE INTO event_digest (block, bits) VALUES (?1, ?2)";
    case Sql::DeleteEventDigest:
        return "DELETE FROM event_digest WHERE block = ?1";
    // The keys of the log's events with ids in [?1, ?2], by id: a removal's events, read a
    // stretch of the table at a time.
    case Sql::SelectEventKeysBetween:
        return "SELECT id, date FROM event NOT INDEXED WHERE id BETWEEN ?1 AND ?2 AND account_id = ?3 ORDER "
               "BY id";
    // A removal of many events, written down before it is done a slice at a time: the keys
    // (id and date, each 64-bit little-endian; ids ascending) of the events to remove.
    case Sql::InsertRemoval:
        return "INSERT INTO event_removal (account_id, keys) VALUES (?1, ?2)";
    case Sql::SelectRemovals:
        return "SELECT id, account_id, keys FROM event_removal ORDER BY id";
    case Sql::DeleteRemoval:
        return "DELETE FROM event_removal WHERE id = ?1";
    case Sql::SelectMessageKey:
        return "SELECT 1 FROM message_key WHERE account_id = ?1 AND key = ?2";
    case Sql::InsertMessageKey:
        return "INSERT OR IGNORE INTO message_key (account_id, key, date) VALUES (?1, ?2, ?3)";
    case Sql::Count:
        break;
    }
    return nullptr;
}

#undef KIND_TEST
#undef KEPT_TEST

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
    return upgrade(db, 0, kStoreSteps).isEmpty();
}

QString StoreDatabase::upgrade(sqlite3* db, int from, Steps steps)
{
    const int to = int(steps.size());
    // Foreign keys are off while the steps run, so that a step may rebuild a table; the check
    // before the commit finds any row a step left without its parent. The pragma does nothing
    // inside a transaction, so it is set around it.
    execAll(db, "PRAGMA foreign_keys = OFF");
    bool ok = execAll(db, "BEGIN IMMEDIATE");
    QString why;
    for (int version = from; ok && version < to; ++version) {
        ok = execAll(db, steps[size_t(version)]);
        if (!ok) {
            why = QStringLiteral("the store could not be upgraded from version %1 to %2: %3")
                      .arg(version)
                      .arg(version + 1)
                      .arg(lastError(db));
        }
    }
    if (ok) {
        sqlite3_stmt* check = nullptr;
        ok = sqlite3_prepare_v2(db, "PRAGMA foreign_key_check", -1, &check, nullptr) == SQLITE_OK &&
             sqlite3_step(check) == SQLITE_DONE;
        sqlite3_finalize(check);
        if (!ok)
            why = QStringLiteral("the upgraded store fails its foreign key check");
    }
    // Pragmas take no parameters; these are constants of the program.
    const QByteArray stamp = (from == 0 ? QByteArrayLiteral("PRAGMA application_id = ") +
                                              QByteArray::number(kApplicationId) + QByteArrayLiteral("; ")
                                        : QByteArray()) +
                             QByteArrayLiteral("PRAGMA user_version = ") + QByteArray::number(to);
    ok = ok && execAll(db, stamp.constData()) && execAll(db, "COMMIT");
    if (!ok) {
        if (why.isEmpty())
            why = QStringLiteral("the store could not be upgraded to version %1: %2")
                      .arg(to)
                      .arg(lastError(db));
        if (sqlite3_get_autocommit(db) == 0)
            execAll(db, "ROLLBACK");
    }
    execAll(db, "PRAGMA foreign_keys = ON");
    return why;
}

std::unique_ptr<StoreDatabase> StoreDatabase::openFile(const QString& path, QString* error)
{
    return openFile(path, error, kStoreSteps);
}

std::unique_ptr<StoreDatabase> StoreDatabase::openFile(const QString& path, QString* error, Steps steps)
{
    const qint64 newest = qint64(steps.size());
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
    if (version > newest) {
        return fail(db, QStringLiteral("the store was written by a newer version of Glimwatch "
                                       "(store version %1; this version reads up to %2)")
                            .arg(version)
                            .arg(newest));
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
    if (version < newest) {
        const QString why = upgrade(db, int(version), steps);
        if (!why.isEmpty())
            return fail(db, why);
    }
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

void StoreDatabase::noteFailure()
{
    const char* file = m_db ? sqlite3_db_filename(m_db, "main") : nullptr;
    const QString reason = m_db ? lastError(m_db) : QStringLiteral("out of memory");
    m_failure = file && *file ? QString::fromUtf8(file) + QStringLiteral(": ") + reason : reason;
}

void StoreDatabase::begin()
{
    if (m_transaction)
        return;
    m_transaction = true;
    // The write lock at once (waiting, if need be, while the store's checkpoint thread empties
    // the log): a transaction that read first could find its snapshot gone when it writes.
    m_doomed = !exec("BEGIN IMMEDIATE");
    if (m_doomed)
        noteFailure();
}

bool StoreDatabase::write(StoreQuery& query)
{
    if (m_transaction && m_doomed)
        return false;
    if (query.exec())
        return true;
    noteFailure();
    // SQLite may already have rolled the whole transaction back; either way none of it may
    // be committed now, nor may later writes run on their own.
    m_doomed = m_transaction;
    return false;
}

bool StoreDatabase::commit()
{
    if (!m_transaction)
        return true;
    m_transaction = false;
    const bool doomed = std::exchange(m_doomed, false);
    if (!doomed && exec("COMMIT"))
        return true;
    if (!doomed)
        noteFailure();
    if (m_db && sqlite3_get_autocommit(m_db) == 0)
        exec("ROLLBACK");
    return false;
}

void StoreDatabase::markRemoving(const std::vector<qint64>& sortedIds)
{
    std::vector<qint64> merged;
    merged.reserve(m_removing.size() + sortedIds.size());
    std::set_union(m_removing.begin(), m_removing.end(), sortedIds.begin(), sortedIds.end(),
                   std::back_inserter(merged));
    m_removing = std::move(merged);
}

void StoreDatabase::unmarkRemoving(const std::vector<qint64>& sortedIds)
{
    std::vector<qint64> kept;
    kept.reserve(m_removing.size());
    std::set_difference(m_removing.begin(), m_removing.end(), sortedIds.begin(), sortedIds.end(),
                        std::back_inserter(kept));
    m_removing = std::move(kept);
}

bool StoreDatabase::isRemoving(qint64 id) const
{
    return std::binary_search(m_removing.begin(), m_removing.end(), id);
}

bool StoreDatabase::checkpointAndTruncateLog()
{
    if (!m_persistent)
        return true;
    if (m_transaction)
        return false;
    return sqlite3_wal_checkpoint_v2(m_db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr) ==
           SQLITE_OK;
}

} // namespace gw
