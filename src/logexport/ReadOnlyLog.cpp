/*
 * Reads events out of the store file through an SQLite connection that cannot change it. open()
 * checks that the file is a store of a known version before anyone gets an object. The three event
 * readers all run inside readInSnapshot(), which wraps them in one transaction and passes them the
 * ids under removal, to be skipped. Each reader steps a statement and hands rows to a callback one
 * at a time; a callback's false ends the reading as a success, while an SQLite error ends it with
 * false and a reason.
 */
#include "logexport/ReadOnlyLog.h"

#include "store/EventKind.h"
#include "store/StoreFile.h"

#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <limits>
#include <sqlite3.h>
#include <utility>
#include <vector>

namespace gw {

namespace {

// A prepared statement, finalized when it goes.
class Statement
{
public:
    Statement(sqlite3* db, const QString& sql)
    {
        // A failed prepare leaves the pointer null, which is what isValid() reports. Finalizing
        // null does nothing, so the destructor needs no check.
        if (sqlite3_prepare_v2(db, sql.toUtf8().constData(), -1, &m_statement, nullptr) != SQLITE_OK) {
            sqlite3_finalize(m_statement);
            m_statement = nullptr;
        }
    }
    ~Statement() { sqlite3_finalize(m_statement); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    bool isValid() const { return m_statement != nullptr; }
    sqlite3_stmt* get() const { return m_statement; }
    QString text(int column) const
    {
        // The text is fetched before its length: sqlite3_column_text() may convert the value to
        // UTF-8, and sqlite3_column_bytes() then counts the converted bytes. An SQL NULL comes
        // back as a null QString.
        const auto* utf8 = reinterpret_cast<const char*>(sqlite3_column_text(m_statement, column));
        return utf8 ? QString::fromUtf8(utf8, sqlite3_column_bytes(m_statement, column)) : QString();
    }

private:
    sqlite3_stmt* m_statement = nullptr;
};

// Fixed texts for the kind groups; nothing from the command line goes into SQL text.
const char* kindCondition(KindClass group)
{
    // Each condition begins with AND, so it can only be appended to a query that already has a
    // WHERE clause.
    switch (group) {
    case KindClass::All:
        break;
    case KindClass::Presence:
        return " AND " GW_SQL_KIND_IS_PRESENCE("e.kind");
    case KindClass::Messages:
        return " AND " GW_SQL_KIND_IS_MESSAGE("e.kind");
    case KindClass::Typing:
        return " AND " GW_SQL_KIND_IS_TYPING("e.kind");
    case KindClass::Other:
        break;
    }
    return "";
}

} // namespace

ReadOnlyLog::ReadOnlyLog(sqlite3* db)
    : m_db(db)
{}

ReadOnlyLog::~ReadOnlyLog()
{
    sqlite3_close(m_db);
}

QString ReadOnlyLog::lastError() const
{
    return QString::fromUtf8(sqlite3_errmsg(m_db));
}

std::unique_ptr<ReadOnlyLog> ReadOnlyLog::open(const QString& path, QString* error)
{
    if (!QFileInfo(path).isFile()) {
        *error = QStringLiteral("No store at ") + path;
        return nullptr;
    }
    sqlite3* db = nullptr;
    // Read-only and never created. The running copy writes in WAL mode; a reader there needs
    // neither the lock nor any write to the database file.
    const int rc = sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READONLY, nullptr);
    // SQLite usually hands out a connection even when opening fails, and it must be closed all the
    // same. Wrapping it before rc is looked at does that on every return below, and lets
    // lastError() read the reason from it.
    std::unique_ptr<ReadOnlyLog> log(new ReadOnlyLog(db));
    if (rc != SQLITE_OK) {
        *error = path + QStringLiteral(": ") + log->lastError();
        return nullptr;
    }
    // Waits up to five seconds for a lock held by another connection before a statement fails as
    // busy.
    sqlite3_busy_timeout(db, 5000);
    sqlite3_exec(db, "PRAGMA query_only = ON", nullptr, nullptr, nullptr);
    qint64 application = 0;
    qint64 version = 0;
    if (!StoreFile::readInteger(db, "PRAGMA application_id", &application) ||
        !StoreFile::readInteger(db, "PRAGMA user_version", &version)) {
        *error = path + QStringLiteral(": ") + log->lastError();
        return nullptr;
    }
    // The application id is judged before the version, since another program's user_version means
    // nothing here. Accepted versions run from 1 to StoreFile::version(), both included.
    if (application != StoreFile::kApplicationId || version < 1) {
        *error = path + QStringLiteral(": not a Glimwatch store");
        return nullptr;
    }
    if (version > StoreFile::version()) {
        *error = path + QStringLiteral(": made by a newer Glimwatch (store version ") +
                 QString::number(version) + QStringLiteral(")");
        return nullptr;
    }
    return log;
}

QStringList ReadOnlyLog::accountUsernames() const
{
    QStringList names;
    Statement accounts(m_db, QStringLiteral("SELECT username FROM account ORDER BY id"));
    while (accounts.isValid() && sqlite3_step(accounts.get()) == SQLITE_ROW)
        names << accounts.text(0);
    return names;
}

bool ReadOnlyLog::readEvents(const LogSelection& selection, const std::function<bool(const ExportRow&)>& row,
                             QString* error) const
{
    return readInSnapshot(
        [&](const std::vector<qint64>& removing) {
            std::vector<std::pair<qint64, QString>> accounts;
            {
                // The accounts are gathered first, in a scope of their own, so this statement is
                // finalized before the events are read. rc starts as an error so that a statement
                // that could not be prepared, whose loop never runs, ends in the failure branch.
                Statement list(m_db, QStringLiteral("SELECT id, username FROM account ORDER BY id"));
                int rc = SQLITE_ERROR;
                while (list.isValid() && (rc = sqlite3_step(list.get())) == SQLITE_ROW) {
                    const QString username = list.text(1);
                    // Only a null account means all of them; an empty but non-null name has to
                    // match like any other. A name that matches nothing gives no rows and still
                    // counts as success.
                    if (selection.account.isNull() || username == selection.account)
                        accounts.emplace_back(sqlite3_column_int64(list.get(), 0), username);
                }
                if (rc != SQLITE_DONE) {
                    *error = lastError();
                    return false;
                }
            }

            // The event index (account, date, id) gives each account's span in date order.
            Statement events(
                m_db, QStringLiteral("SELECT e.date, e.buddy_name, b.jabber_id, e.kind, e.id FROM event e "
                                     "LEFT JOIN buddy b ON b.id = e.buddy_id "
                                     "WHERE e.account_id = ?1 AND e.date >= ?2 AND e.date <= ?3") +
                          QLatin1String(kindCondition(selection.kinds)) +
                          QStringLiteral(" ORDER BY e.date, e.id"));
            if (!events.isValid()) {
                *error = lastError();
                return false;
            }
            sqlite3_stmt* query = events.get();
            for (const auto& [id, username] : accounts) {
                // One statement serves all the accounts. SQLite refuses to bind to a statement
                // that has been stepped and not reset, so without this the second account would be
                // read with the first one's id.
                sqlite3_reset(query);
                sqlite3_bind_int64(query, 1, id);
                // A missing limit becomes the smallest or largest 64-bit value, which keeps the
                // SQL the same with or without a span.
                sqlite3_bind_int64(query, 2, selection.since.value_or(std::numeric_limits<qint64>::min()));
                sqlite3_bind_int64(query, 3, selection.until.value_or(std::numeric_limits<qint64>::max()));
                int rc = SQLITE_ERROR;
                while ((rc = sqlite3_step(query)) == SQLITE_ROW) {
                    // binary_search needs the ids in ascending order. Column 4, the event's id, is
                    // selected just for this test.
                    if (!removing.empty() &&
                        std::binary_search(removing.begin(), removing.end(), sqlite3_column_int64(query, 4)))
                        continue;
                    Event event;
                    event.date = QDateTime::fromMSecsSinceEpoch(sqlite3_column_int64(query, 0), Qt::UTC);
                    event.buddyName = events.text(1);
                    event.kind = events.text(3);
                    // The JID comes from a LEFT JOIN, so an event whose buddy row is gone is still
                    // exported, with an empty JID.
                    if (!row(exportRow(event, username, events.text(2))))
                        return true;
                }
                if (rc != SQLITE_DONE) {
                    *error = lastError();
                    return false;
                }
            }
            return true;
        },
        error);
}

namespace {

// An event of a statement whose columns are id, buddy_id, kind, date, buddy_name.
Event eventOfRow(const Statement& row)
{
    // Both queries that use this must keep that column order, as the values are fetched by
    // position. A NULL buddy_id reads as 0.
    Event event;
    event.id = sqlite3_column_int64(row.get(), 0);
    event.buddyId = sqlite3_column_int64(row.get(), 1);
    event.kind = row.text(2);
    event.date = QDateTime::fromMSecsSinceEpoch(sqlite3_column_int64(row.get(), 3), Qt::UTC);
    event.buddyName = row.text(4);
    return event;
}

} // namespace

bool ReadOnlyLog::readInSnapshot(const std::function<bool(const std::vector<qint64>& removing)>& read,
                                 QString* error) const
{
    // One read transaction: every row comes from the same snapshot, whatever the running copy
    // commits meanwhile. The events it is removing a slice at a time (or that a crash left to
    // its next start) are handed to the reader: they are gone for the user already.
    if (sqlite3_exec(m_db, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) {
        *error = lastError();
        return false;
    }
    // BEGIN alone takes no snapshot; the first read after it does. Fetching the ids inside the
    // transaction keeps them in step with the rows: fetched earlier, they could miss a removal
    // begun in between.
    const bool ok = read(StoreFile::idsBeingRemoved(m_db));
    // Reached after a failed read as well, since a transaction left open would make the next BEGIN
    // fail. The readers' own statements are finalized by now, and their error text was taken
    // before this call could replace it.
    sqlite3_exec(m_db, "COMMIT", nullptr, nullptr, nullptr);
    return ok;
}

bool ReadOnlyLog::readAccountLog(const QString& username, const std::function<bool(const Event&)>& event,
                                 QString* error) const
{
    return readInSnapshot(
        [&](const std::vector<qint64>& removing) {
            // Along the event index (account, date, id): the log's own order.
            Statement rows(
                m_db, QStringLiteral("SELECT e.id, e.buddy_id, e.kind, e.date, e.buddy_name FROM event e "
                                     "JOIN account a ON a.id = e.account_id WHERE a.username = ?1 "
                                     "ORDER BY e.account_id, e.date, e.id"));
            if (!rows.isValid()) {
                *error = lastError();
                return false;
            }
            const QByteArray name = username.toUtf8();
            // SQLITE_STATIC makes SQLite use these bytes without copying them, so name has to live
            // until the last step. Passing username.toUtf8() directly would leave a dangling
            // pointer.
            sqlite3_bind_text(rows.get(), 1, name.constData(), int(name.size()), SQLITE_STATIC);
            int rc = SQLITE_ERROR;
            while ((rc = sqlite3_step(rows.get())) == SQLITE_ROW) {
                if (!removing.empty() &&
                    std::binary_search(removing.begin(), removing.end(), sqlite3_column_int64(rows.get(), 0)))
                    continue;
                if (!event(eventOfRow(rows)))
                    return true;
            }
            if (rc != SQLITE_DONE) {
                *error = lastError();
                return false;
            }
            return true;
        },
        error);
}

bool ReadOnlyLog::readEventsWithIds(const QList<qint64>& ids, const std::function<bool(const Event&)>& event,
                                    QString* error) const
{
    return readInSnapshot(
        [&](const std::vector<qint64>& removing) {
            Statement row(
                m_db, QStringLiteral("SELECT id, buddy_id, kind, date, buddy_name FROM event WHERE id = ?1"));
            if (!row.isValid()) {
                *error = lastError();
                return false;
            }
            sqlite3_stmt* query = row.get();
            // A lookup per id, rather than one query over them all, is what keeps the caller's
            // order. For the ids 7, 3, 9 with 3 already removed, the callback gets 7 and then 9.
            for (const qint64 id : ids) {
                if (!removing.empty() && std::binary_search(removing.begin(), removing.end(), id))
                    continue;
                // The previous id's step left the statement on its row, and it must be reset
                // before a new id can be bound.
                sqlite3_reset(query);
                sqlite3_bind_int64(query, 1, id);
                const int rc = sqlite3_step(query);
                if (rc == SQLITE_DONE)
                    continue; // removed since the ids were taken
                if (rc != SQLITE_ROW) {
                    *error = lastError();
                    return false;
                }
                if (!event(eventOfRow(row)))
                    return true;
            }
            return true;
        },
        error);
}

} // namespace gw
